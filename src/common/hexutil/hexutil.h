// Hex text of byte strings, always with a "0x" prefix.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"

namespace tarnwick::hexutil {

// The texts of the four decoding errors.
inline constexpr std::string_view kEmptyStringText = "empty hex string";
inline constexpr std::string_view kSyntaxText = "invalid hex string";
inline constexpr std::string_view kMissingPrefixText = "hex string without 0x prefix";
inline constexpr std::string_view kInvalidOddLengthText = "hex string of odd length";

// The four decoding errors; compare them by message(). (The functions below build their errors
// from the texts, so they work even while these globals are still being initialised.)
inline const errors::Error ErrEmptyString{std::string(kEmptyStringText)};
inline const errors::Error ErrSyntax{std::string(kSyntaxText)};
inline const errors::Error ErrMissingPrefix{std::string(kMissingPrefixText)};
inline const errors::Error ErrInvalidOddLength{std::string(kInvalidOddLengthText)};

// True when s has at least two characters, "0" then "x" or "X".
bool Has0xPrefix(std::string_view s);

// Decodes "0x" followed by pairs of hex digits of either case ("0x" alone gives no bytes).
// Errors: ErrEmptyString, ErrMissingPrefix, ErrSyntax (a non-hex character, which wins over
// odd length), ErrInvalidOddLength.
errors::Result<std::vector<uint8_t>> HexToBytes(std::string_view s);

// "0x" followed by two lower-case hex digits per byte.
std::string BytesToHex(std::span<const uint8_t> b);

}  // namespace tarnwick::hexutil
