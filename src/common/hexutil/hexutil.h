// Hex text of byte strings, always with a "0x" prefix.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"

namespace hexutil {

// The four decoding errors. Compare them by message(). They are initialised with the
// program's other globals, so do not decode during static initialisation.
inline const errors::Error ErrEmptyString{"empty hex string"};
inline const errors::Error ErrSyntax{"invalid hex string"};
inline const errors::Error ErrMissingPrefix{"hex string without 0x prefix"};
inline const errors::Error ErrInvalidOddLength{"hex string of odd length"};

// True when s has at least two characters, "0" then "x" or "X".
bool Has0xPrefix(std::string_view s);

// Decodes "0x" followed by pairs of hex digits of either case ("0x" alone gives no bytes).
// Errors: ErrEmptyString, ErrMissingPrefix, ErrSyntax (a non-hex character, which wins over
// odd length), ErrInvalidOddLength.
errors::Result<std::vector<uint8_t>> HexToBytes(std::string_view s);

// "0x" followed by two lower-case hex digits per byte.
std::string BytesToHex(std::span<const uint8_t> b);

}  // namespace hexutil
