// The block header record: its JSON form, its RLP form and its Keccak-256 hash.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "common/types.h"
#include "json/reader.h"

// The proof-of-work package. Its namespace sits inside tarnwick because a global namespace
// named pow would clash with the C library's pow().
namespace tarnwick::pow {

// A big integer field of the header: null means absent, which encodes like 0. Shared by copies
// of a header and never changed in place.
using BigPtr = std::shared_ptr<const mpz_class>;

// The 14 header fields in their RLP and JSON order.
struct Header {
  common::Hash PreviousBlockHash;
  common::Address Creator;
  common::Hash StateHash;
  common::Hash TxHash;
  common::Hash ReceiptHash;
  common::Hash TxDebtHash;
  common::Hash DebtHash;
  BigPtr Difficulty;  // never absent after ParseHeader; never negative
  uint64_t Height = 0;
  BigPtr CreateTimestamp;  // never absent after ParseHeader; never negative
  std::vector<uint8_t> Witness;
  std::vector<uint8_t> SecondWitness;
  uint64_t Consensus = 0;
  std::vector<uint8_t> ExtraData;

  // The RLP encoding of the 14 fields as one list: the reference encoder.
  std::vector<uint8_t> EncodeRLP() const;
  // Keccak-256 of EncodeRLP(). Does not change the header.
  common::Hash Hash() const;
  // Sets Witness to the decimal digits of nonce (no sign, no leading zeros), then Hash().
  common::Hash HashWithNonce(uint64_t nonce);
  // One compact JSON object, keys in field order; ParseHeader reads it back equal.
  std::string ToJSON() const;
};

// Field-wise equality; an absent big integer equals only an absent one.
bool operator==(const Header& a, const Header& b);

// A big integer value, or 0 when absent.
const mpz_class& BigOrZero(const BigPtr& v);
// Wraps a value as a header big integer.
BigPtr MakeBig(mpz_class v);

// Decodes the header's JSON object. Absent or null fields stay zero; an absent Difficulty or
// CreateTimestamp becomes 0. Wrong types, rejected text forms, out-of-range numbers and
// negative big integers fail.
errors::Result<Header> ParseHeader(std::string_view text);
// The same decoding for the value at a reader's position, read whole (when the reader has not
// failed) so that reading goes on after it. A failure of the reader itself gives "header: "
// and the reader's reason.
errors::Result<Header> ReadHeader(json::Reader& r);

// The encoded items of h in front of the witness (fields 1 to 10), the same for every nonce.
std::vector<uint8_t> EncodeItemsBeforeWitness(const Header& h);

// Writes the decimal digits of v into out (at least 20 bytes); returns their count (1 to 20).
size_t DecimalDigits(uint64_t v, uint8_t* out);

}  // namespace tarnwick::pow
