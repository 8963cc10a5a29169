#include "support/header_hasher.h"

#include <cstring>

#include "crypto/sha3/sha3.h"
#include "pow/rlp.h"

namespace tarnwick::pow {

HeaderHasher::HeaderHasher(const Header& h) {
  buf_.assign(kPrefixRoom, 0);
  const std::vector<uint8_t> head = EncodeItemsBeforeWitness(h);
  buf_.insert(buf_.end(), head.begin(), head.end());
  headLen_ = head.size();
  tailAt_ = kPrefixRoom + headLen_ + 21;  // after the longest witness item
  buf_.resize(tailAt_);
  // The items after the witness (fields 12 to 14), in the order Header::EncodeRLP gives them.
  rlp::AppendString(buf_, h.SecondWitness);
  rlp::AppendUint(buf_, h.Consensus);
  rlp::AppendString(buf_, h.ExtraData);
  tailLen_ = buf_.size() - tailAt_;
}

std::span<const uint8_t> HeaderHasher::encode(uint64_t nonce) {
  uint8_t* w = buf_.data() + kPrefixRoom + headLen_;
  uint8_t d[20];
  const size_t n = DecimalDigits(nonce, d);
  const size_t wl = n == 1 ? 1 : n + 1;  // a single digit is below 0x80 and stands for itself
  const size_t tailAt = kPrefixRoom + headLen_ + wl;
  if (tailAt != tailAt_) {
    // The witness item changed length: the tail moves up or down in place.
    std::memmove(buf_.data() + tailAt, buf_.data() + tailAt_, tailLen_);
    tailAt_ = tailAt;
  }
  if (n == 1) {
    w[0] = d[0];
  } else {
    w[0] = static_cast<uint8_t>(0x80 + n);
    std::memcpy(w + 1, d, n);
  }
  size_t payload = headLen_ + wl + tailLen_;
  size_t pl = rlp::ListPrefixSize(payload);
  uint8_t* start = buf_.data() + kPrefixRoom - pl;
  rlp::WriteListPrefix(start, payload);
  return std::span<const uint8_t>(start, pl + payload);
}

void HeaderHasher::hashWithNonce(uint64_t nonce, uint8_t out[32]) {
  std::span<const uint8_t> enc = encode(nonce);
  tarnwick::sha3::Keccak256(enc.data(), enc.size(), out);
}

tarnwick::common::Hash HeaderHasher::hashWithNonce(uint64_t nonce) {
  tarnwick::common::Hash out;
  hashWithNonce(nonce, out.b.data());
  return out;
}

std::span<const uint8_t> HeaderHasher::fixedHead() const {
  return std::span<const uint8_t>(buf_.data() + kPrefixRoom, headLen_);
}

std::span<const uint8_t> HeaderHasher::fixedTail() const {
  return std::span<const uint8_t>(buf_.data() + tailAt_, tailLen_);
}

}  // namespace tarnwick::pow
