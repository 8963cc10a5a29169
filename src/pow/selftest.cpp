#include "pow/selftest.h"

#include <optional>
#include <string>

#include "pow/det.h"

namespace tarnwick::pow {

namespace {

// Keys in byte order, ": " after each key and ", " between members, as the block was
// recorded. Witness is the base64 of the 19 digits 2668359832208710252.
constexpr std::string_view kHeader =
    "{\"Consensus\": 0, "
    "\"CreateTimestamp\": 1791018543, "
    "\"Creator\": \"1S01dfdbe4d921d507032cb83ee04bb7efc4fd9a51\", "
    "\"DebtHash\": \"0x0000000000000000000000000000000000000000000000000000000000000000\", "
    "\"Difficulty\": 2854297, "
    "\"ExtraData\": \"\", "
    "\"Height\": 9262262, "
    "\"PreviousBlockHash\": \"0xf308b0acce9624fb93c450951d38d0823b8d0c09f329bd88a8f8be1c0742877e\", "
    "\"ReceiptHash\": \"0x6269f1869abf8adf4180b39fc1720e43d1f23c411ea98655e32fbd4dd2e7e896\", "
    "\"SecondWitness\": \"\", "
    "\"StateHash\": \"0x2cc0275147167857a7a7f74b80060b380865aabaf4306d3e0de9363bf82a655f\", "
    "\"TxDebtHash\": \"0x0000000000000000000000000000000000000000000000000000000000000000\", "
    "\"TxHash\": \"0xb2b7c26fa4aaa5b055f618626fceffdbe494f93eb81d7569e0a89a7ce5a5da6d\", "
    "\"Witness\": \"MjY2ODM1OTgzMjIwODcxMDI1Mg==\"}";
static_assert(kHeader.size() == 732);

constexpr std::string_view kExpectedHash =
    "0x8abde557785f05072a47ad7aa6466af0ec4e6cd79964d9f8609d2f9c5eae0d02";

}  // namespace

std::string_view SelfTestHeader() { return kHeader; }

errors::Error errSelf(std::string_view text) {
  return errors::Error("quorl self-test failed: " + std::string(text));
}

errors::MaybeError SelfTest() { return selftest_internal::Run(selftest_internal::RealParts()); }

namespace selftest_internal {

Parts RealParts() {
  return Parts{
      kHeader,
      [](const Header& h) { return h.Hash(); },
      [](const Header& h) { return VerifyBlock(h); },
  };
}

errors::MaybeError Run(const Parts& parts) {
  errors::Result<Header> parsed = ParseHeader(parts.headerText);
  if (!parsed.ok()) return parsed.error();
  const Header& header = parsed.value();

  if (parts.hash(header).Hex() != kExpectedHash) return errSelf("header hash mismatch");

  if (!parts.verify(header)) {
    return errSelf("quorl det below target for a real block: wrong korurand (stub?) build");
  }

  // The copy owns its witness bytes, so the parsed header keeps its nonce. The lowest bit of
  // the last byte turns the final digit 2 into 3: another nonce, whose block must not verify.
  Header tampered = header;
  if (!tampered.Witness.empty()) tampered.Witness.back() ^= 1;
  if (parts.verify(tampered)) return errSelf("tampered nonce accepted");

  return std::nullopt;
}

}  // namespace selftest_internal

}  // namespace tarnwick::pow
