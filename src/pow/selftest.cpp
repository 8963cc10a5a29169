#include "pow/selftest.h"

#include <optional>
#include <string>

#include "pow/det.h"

namespace tarnwick::pow {

namespace {

constexpr std::string_view kExpectedHash =
    "0x8abde557785f05072a47ad7aa6466af0ec4e6cd79964d9f8609d2f9c5eae0d02";

}  // namespace

errors::Error errSelf(std::string_view text) {
  return errors::Error("quorl self-test failed: " + std::string(text));
}

errors::MaybeError SelfTest() { return selftest_internal::Run(selftest_internal::RealParts()); }

namespace selftest_internal {

Parts RealParts() {
  return Parts{
      SelfTestHeader(),
      [](const Header& h) { return h.Hash(); },
      [](const Header& h) { return VerifyBlock(h); },
  };
}

errors::MaybeError Run(const Parts& parts) {
  errors::Result<Header> parsed = ParseHeader(parts.HeaderText);
  if (!parsed.ok()) return parsed.error();
  const Header& header = parsed.value();

  if (parts.Hash(header).Hex() != kExpectedHash) return errSelf("header hash mismatch");

  if (!parts.Verify(header)) {
    return errSelf("quorl det below target for a real block: wrong korurand (stub?) build");
  }

  // The copy owns its witness bytes, so the parsed header keeps its nonce. The lowest bit of
  // the last byte turns the final digit 2 into 3: another nonce, whose block must not verify.
  Header tampered = header;
  if (!tampered.Witness.empty()) tampered.Witness.back() ^= 1;
  if (parts.Verify(tampered)) return errSelf("tampered nonce accepted");

  return std::nullopt;
}

}  // namespace selftest_internal

}  // namespace tarnwick::pow
