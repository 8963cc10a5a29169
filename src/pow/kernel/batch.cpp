#include <atomic>
#include <cstring>
#include <optional>

#include "crypto/sha3/sha3.h"
#include "pow/det.h"
#include "pow/kernel/kernel.h"
#include "pow/kernel/lanes/lanes.h"
#include "pow/rlp.h"

namespace tarnwick::pow::kernel {

using lanes::kLanes;
using lanes::kLuWidth;
using lanes::kRowWords;

namespace {

constexpr size_t kRate = 136;  // Keccak-256 block bytes
constexpr int kMatDoubles = 900 * kLuWidth;

std::atomic<uint64_t> nextSerial{0};

uint64_t loadLE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // x86-64 and every target we build for are little-endian
}

// Keccak-256 absorbing into a caller's state, with a caller's block buffer holding the first
// fill bytes of the block not yet full. Whole blocks of the input are absorbed where they lie.
struct Absorber {
  uint64_t* st;
  uint8_t* buf;
  size_t fill;

  void Block(const uint8_t* p) {
    for (size_t i = 0; i < kRate / 8; ++i) st[i] ^= loadLE(p + 8 * i);
    sha3::KeccakF1600(st);
  }
  void Feed(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (fill != 0) {
      const size_t take = n < kRate - fill ? n : kRate - fill;
      std::memcpy(buf + fill, p, take);
      fill += take;
      p += take;
      n -= take;
      if (fill < kRate) return;
      Block(buf);
      fill = 0;
    }
    for (; n >= kRate; p += kRate, n -= kRate) Block(p);
    std::memcpy(buf, p, n);
    fill = n;
  }
  // Keccak padding: domain byte 0x01 after the message, 0x80 into the last byte of its block.
  void Finish() {
    std::memset(buf + fill, 0, kRate - fill);
    buf[fill] ^= 0x01;
    buf[kRate - 1] ^= 0x80;
    Block(buf);
  }
};

}  // namespace

JobHasher::JobHasher(const Header& header) : JobHasher(std::make_shared<const Header>(header)) {}

JobHasher::JobHasher(std::shared_ptr<const Header> header)
    : header_(std::move(header)), serial_(nextSerial.fetch_add(1) + 1) {
  const Header& h = *header_;
  rlp::AppendStringPrefix(glue_, h.SecondWitness);
  glueMid_ = glue_.size();
  rlp::AppendUint(glue_, h.Consensus);
  rlp::AppendStringPrefix(glue_, h.ExtraData);
  const size_t tailLen = glue_.size() + h.SecondWitness.size() + h.ExtraData.size();
  const std::vector<uint8_t> head = EncodeItemsBeforeWitness(h);
  for (size_t n = 1; n <= 20; ++n) {
    // A one-digit witness is a single byte below 0x80 and stands for itself; longer ones get
    // the short-string prefix.
    const size_t payload = head.size() + (n == 1 ? 0 : 1) + n + tailLen;
    uint8_t list[9];
    const size_t listLen = rlp::ListPrefixSize(payload);
    rlp::WriteListPrefix(list, payload);
    const uint8_t item = static_cast<uint8_t>(0x80 + n);
    PerLength& pl = byLength_[n];
    std::memset(pl.state, 0, sizeof pl.state);
    Absorber a{pl.state, pl.lead, 0};
    a.Feed(list, listLen);
    a.Feed(head.data(), head.size());
    if (n != 1) a.Feed(&item, 1);
    pl.leadLen = a.fill;
  }
}

void JobHasher::absorb(uint64_t nonce, uint64_t state[25]) const {
  uint8_t digits[20];
  const size_t n = DecimalDigits(nonce, digits);
  const PerLength& pl = byLength_[n];
  std::memcpy(state, pl.state, sizeof pl.state);
  uint8_t buf[kRate];
  std::memcpy(buf, pl.lead, pl.leadLen);
  Absorber a{state, buf, pl.leadLen};
  a.Feed(digits, n);
  const Header& h = *header_;
  a.Feed(glue_.data(), glueMid_);
  a.Feed(h.SecondWitness.data(), h.SecondWitness.size());
  a.Feed(glue_.data() + glueMid_, glue_.size() - glueMid_);
  a.Feed(h.ExtraData.data(), h.ExtraData.size());
  a.Finish();
}

void JobHasher::Words(uint64_t nonce, uint64_t out[4]) const {
  uint64_t st[25];
  absorb(nonce, st);
  // The digest is the first 32 state bytes; the generator reads them as big-endian words.
  for (int i = 0; i < 4; ++i) out[i] = __builtin_bswap64(st[i]);
}

common::Hash JobHasher::Hash(uint64_t nonce) const {
  uint64_t st[25];
  absorb(nonce, st);
  common::Hash h;
  std::memcpy(h.b.data(), st, 32);
  return h;
}

namespace {

// The builds in the order of Batch::Preference.
constexpr Batch::Path kPreference[] = {
#if defined(__x86_64__)
    Batch::Path::Avx512,
    Batch::Path::Avx2,
#elif defined(__aarch64__)
    Batch::Path::Sve,
    Batch::Path::Arm64,
#endif
    Batch::Path::Portable,
};

}  // namespace

// The one place where a build's pieces are picked.
std::optional<Batch::Pieces> Batch::PiecesOf(Path path) {
  switch (path) {
    case Batch::Path::Portable:
      return Batch::Pieces{&lanes::seedRowsPortable, &lanes::seedRows32Portable,
                           &lanes::rows4Portable, &lanes::det4Portable};
#if defined(__x86_64__)
    case Batch::Path::Avx512:
      // The draws and the LU stay those of the AVX2 build (see docs/internals.md); the
      // seeding keeps six batches in flight, five rows apart.
      if (!lanes::haveAvx512()) break;
      return Batch::Pieces{&lanes::seedRowsAvx512,
                           &lanes::seedRows32Avx512,
                           &lanes::rows4Avx2,
                           &lanes::det4Avx2,
                           {&lanes::seedRows48Avx512, &lanes::seedRows64Avx512,
                            &lanes::seedRows80Avx512, &lanes::seedRows96Avx512},
                           6};
    case Batch::Path::Avx2:
      if (!lanes::haveAvx2()) break;
      return Batch::Pieces{&lanes::seedRowsAvx2, &lanes::seedRows32Avx2, &lanes::rows4Avx2,
                           &lanes::det4Avx2};
#elif defined(__aarch64__)
    // Both arm64 builds seed in their own way and draw and factor with the portable pieces.
    case Batch::Path::Sve:
      if (!lanes::haveSve256()) break;
      return Batch::Pieces{&lanes::seedRowsSve, &lanes::seedRows32Sve, &lanes::rows4Portable,
                           &lanes::det4Portable};
    case Batch::Path::Arm64:
      // SVE stands for the cores with two or more fast integer multiply pipes (Neoverse N2,
      // V1, V2): scalar chains alone fill them best; older cores (N1) gain from NEON lanes
      // beside fewer chains.
      if (lanes::haveSve()) {
        return Batch::Pieces{&lanes::seedRowsArm64Scalar, &lanes::seedRows32Arm64Scalar,
                             &lanes::rows4Portable, &lanes::det4Portable};
      }
      return Batch::Pieces{&lanes::seedRowsArm64, &lanes::seedRows32Arm64, &lanes::rows4Portable,
                           &lanes::det4Portable};
#endif
    default: break;
  }
  return std::nullopt;
}

namespace {

// The build a Batch made for path runs.
Batch::Path resolve(Batch::Path path) {
  if (path == Batch::Path::Auto) {
    for (Batch::Path p : kPreference) {
      if (Batch::Runnable(p)) return p;
    }
  }
  return Batch::Runnable(path) ? path : Batch::Path::Portable;
}

}  // namespace

std::span<const Batch::Path> Batch::Preference() { return kPreference; }

bool Batch::Runnable(Path path) { return PiecesOf(path).has_value(); }

Batch::Batch(Path path) : Batch(resolve(path), *PiecesOf(resolve(path))) {}

Batch::Batch(Path path, const Pieces& pieces)
    : path_(path),
      seed16_(pieces.seed16),
      seed32_(pieces.seed32),
      depth_(pieces.depth),
      rows4_(pieces.rows4),
      det4_(pieces.det4) {
  for (size_t i = 0; i < pieces.deeper.size(); ++i) deeper_[i] = pieces.deeper[i];
  const size_t wordBytes = sizeof(uint64_t) * kRowWords * depth_ * kLanes;
  const size_t matBytes = sizeof(double) * depth_ * (kLanes / kLuWidth) * kMatDoubles;
  scratch_.reset(new unsigned char[wordBytes + matBytes + 64]);
  unsigned char* base = scratch_.get();
  base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
  words_ = reinterpret_cast<uint64_t*>(base);
  double* mats = reinterpret_cast<double*>(base + wordBytes);
  for (int i = 0; i < depth_; ++i) blocks_[i].mats = mats + i * (kLanes / kLuWidth) * kMatDoubles;
}

const char* Batch::Name(Path path) {
  switch (path) {
    case Path::Avx2: return "AVX2";
    case Path::Avx512: return "AVX-512";
    case Path::Arm64: return "arm64";
    case Path::Sve: return "SVE";
    case Path::Auto:
    case Path::Portable: break;
  }
  return "portable";
}

void Batch::begin(Block& b, const uint64_t (*w)[4], uint64_t height) {
  std::memcpy(b.w, w, sizeof b.w);
  std::memset(b.s, 0, sizeof b.s);
  b.row = 0;
  b.fork = height >= brambleForkHeight;
}

void Batch::rowStep(Block* const* blocks, int count) {
  const int lanes = count * kLanes;
  int64_t seeds[kMaxDepth * kLanes] = {};
  for (int bi = 0; bi < count; ++bi) {
    Block& b = *blocks[bi];
    for (int l = 0; l < kLanes; ++l) {
      b.s[l] ^= b.w[l][b.row % 4];
      b.seeds[l] = static_cast<int64_t>(b.s[l]);
      seeds[bi * kLanes + l] = b.seeds[l];
    }
  }
  // The blocks always seed the same way: they belong to one job, hence one height.
  const bool fork = blocks[0]->fork;
  uint64_t* words = words_;
  (count == 1 ? seed16_ : count == 2 ? seed32_ : deeper_[count - 3])(seeds, fork, words);
  for (int bi = 0; bi < count; ++bi) {
    Block& b = *blocks[bi];
    for (int g = 0; g < kLanes / kLuWidth; ++g) {
      double* row = b.mats + g * kMatDoubles + kMatrixDim * b.row * kLuWidth;
      int64_t next[kLuWidth];
      int redo = rows4_(words + bi * kLanes + g * kLuWidth, lanes, row, next);
      if (forceFallback_) redo = (1 << kLuWidth) - 1;
      for (int q = 0; q < kLuWidth; ++q) {
        const int l = g * kLuWidth + q;
        if ((redo >> q & 1) != 0) {
          // A rejected draw shifts the rest of the row's sequence past the words kept: redo
          // the row on a full source, as the reference does.
          korurand::rngSource src =
              fork ? korurand::NewSource_BrambleFork(b.seeds[l]) : korurand::NewSource(b.seeds[l]);
          lanes::rowFromSource(src, row + q, kLuWidth, &next[q]);
          ++fallbacks_;
        }
        b.s[l] = static_cast<uint64_t>(next[q]);
      }
    }
    ++b.row;
  }
}

void Batch::finish(Block& b, double out[kSize]) {
  for (int g = 0; g < kLanes / kLuWidth; ++g) det4_(b.mats + g * kMatDoubles, out + g * kLuWidth);
}

void Batch::Dets(const uint64_t (*w)[4], uint64_t height, double out[kSize]) {
  pending_ = false;
  Block* b = &blocks_[cur_];
  begin(*b, w, height);
  while (b->row < kMatrixDim) rowStep(&b, 1);
  finish(*b, out);
}

void Batch::Check(const JobHasher& job, uint64_t start, double out[kSize]) {
  // Each call runs `phase` rows of depth_ batches: the one it reports runs its last rows, the
  // others follow `phase` rows apart, the newest (begun here) its first ones.
  const int phase = kMatrixDim / depth_;
  Block* ring[kMaxDepth] = {};
  for (int i = 0; i < depth_; ++i) ring[i] = &blocks_[(cur_ + i) % depth_];
  auto beginAt = [&](Block* b, uint64_t first) {
    uint64_t w[kLanes][4];
    for (int k = 0; k < kLanes; ++k) job.Words(first + 1 + static_cast<uint64_t>(k), w[k]);
    begin(*b, w, job.Height());
  };
  if (!pending_ || pendingJob_ != job.Serial() || pendingStart_ != start) {
    // Nothing begun for these nonces: the batches before the newest one start here, each
    // joining the ones before it `phase` rows later.
    for (int i = 0; i + 1 < depth_; ++i) {
      beginAt(ring[i], start + static_cast<uint64_t>(i) * kLanes);
      while (ring[0]->row < (i + 1) * phase) rowStep(ring, i + 1);
    }
  }
  beginAt(ring[depth_ - 1], start + static_cast<uint64_t>(depth_ - 1) * kLanes);
  while (ring[0]->row < kMatrixDim) rowStep(ring, depth_);
  finish(*ring[0], out);
  cur_ = (cur_ + 1) % depth_;
  pending_ = true;
  pendingJob_ = job.Serial();
  pendingStart_ = start + kLanes;
}

}  // namespace tarnwick::pow::kernel
