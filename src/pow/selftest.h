// The start-up self-test: the whole proof-of-work chain (header JSON, RLP, Keccak-256,
// generator seeding, draws, determinant, target) checked against a real block.
#pragma once

#include <functional>
#include <string_view>

#include "common/errors/result.h"
#include "common/types.h"
#include "pow/header.h"

namespace tarnwick::pow {

// The embedded block header: a 732-byte JSON object of a real block at height 9262262, as
// recorded (keys in byte order, ": " after each key, ", " between members; Witness is the
// base64 of the 19 digits 2668359832208710252). Its text is src/pow/selftest_header.json.
std::string_view SelfTestHeader();

// A self-test failure: the message is "quorl self-test failed: " followed by text.
errors::Error errSelf(std::string_view text);

// None when the embedded block hashes to its known hash, reaches its own target, and stops
// reaching it once one bit of its nonce changes; otherwise the first failure (a parse error of
// the header is returned as the parser gave it).
errors::MaybeError SelfTest();

namespace selftest_internal {

// The pieces SelfTest checks, replaceable so that each of its failures can be shown.
struct Parts {
  std::string_view HeaderText;
  std::function<common::Hash(const Header&)> Hash;  // the header hash
  std::function<bool(const Header&)> Verify;        // the block verifier
};

// The pieces SelfTest uses: SelfTestHeader, Header::Hash and VerifyBlock.
Parts RealParts();

// SelfTest over the given pieces.
errors::MaybeError Run(const Parts& parts);

}  // namespace selftest_internal

}  // namespace tarnwick::pow
