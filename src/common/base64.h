// Standard base64 (the RFC 4648 alphabet, "=" padding), the text form of the header's byte
// strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"

namespace tarnwick::common {

// The bytes in base64, padded with "=" to a multiple of four characters; "" for no bytes.
std::string EncodeBase64(std::span<const uint8_t> bytes);

// Reads base64 padded to a multiple of four characters, padding only at the end. Bits below
// the last whole byte are dropped whatever their value. Fails with "illegal base64 data at
// input byte N", N the offset of the first character that cannot stand where it does (for a
// length that is no multiple of four, the offset of the last incomplete group).
errors::Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace tarnwick::common
