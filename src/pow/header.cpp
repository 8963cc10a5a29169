#include "pow/header.h"

#include <cstring>

#include "crypto/sha3/sha3.h"
#include "json/fields.h"
#include "json/json.h"
#include "pow/decimal.h"
#include "pow/rlp.h"

namespace tarnwick::pow {

namespace {

constexpr std::string_view kFields[] = {
    "PreviousBlockHash", "Creator",       "StateHash",  "TxHash",   "ReceiptHash",
    "TxDebtHash",        "DebtHash",      "Difficulty", "Height",   "CreateTimestamp",
    "Witness",           "SecondWitness", "Consensus",  "ExtraData"};

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::vector<uint8_t>& b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  size_t rest = b.size() - i;
  if (rest != 0) {
    uint32_t v = uint32_t(b[i]) << 16 | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int b64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding to a multiple of four characters. Bits below the last
// whole byte are dropped whatever their value.
errors::Result<std::vector<uint8_t>> unbase64(std::string_view s) {
  auto bad = [](size_t at) {
    return errors::Error("illegal base64 data at input byte " + std::to_string(at));
  };
  if (s.size() % 4 != 0) return bad(s.size() - s.size() % 4);
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        // Padding may only stand in the last two places and must run to the end.
        if (k == 2 && s[i + 3] != '=') return bad(i + 2);
        pad = 4 - k;
        break;
      }
      v[k] = b64Val(c);
      if (v[k] < 0) return bad(i + k);
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12;
    if (pad < 2) w |= uint32_t(v[2]) << 6;
    if (pad < 1) w |= uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

// The items in front of the witness (fields 1 to 10).
void appendHead(std::vector<uint8_t>& out, const Header& h) {
  auto bytes = [](const auto& arr) { return std::span<const uint8_t>(arr.data(), arr.size()); };
  rlp::AppendString(out, bytes(h.PreviousBlockHash.b));
  rlp::AppendString(out, bytes(h.Creator.b));
  rlp::AppendString(out, bytes(h.StateHash.b));
  rlp::AppendString(out, bytes(h.TxHash.b));
  rlp::AppendString(out, bytes(h.ReceiptHash.b));
  rlp::AppendString(out, bytes(h.TxDebtHash.b));
  rlp::AppendString(out, bytes(h.DebtHash.b));
  rlp::AppendBig(out, BigOrZero(h.Difficulty));
  rlp::AppendUint(out, h.Height);
  rlp::AppendBig(out, BigOrZero(h.CreateTimestamp));
}

// The items after the witness (fields 12 to 14).
void appendTail(std::vector<uint8_t>& out, const Header& h) {
  rlp::AppendString(out, h.SecondWitness);
  rlp::AppendUint(out, h.Consensus);
  rlp::AppendString(out, h.ExtraData);
}

common::Hash keccak(const uint8_t* p, size_t n) {
  common::Hash out;
  sha3::Keccak256(p, n, out.b.data());
  return out;
}

}  // namespace

const mpz_class& BigOrZero(const BigPtr& v) {
  static const mpz_class zero;
  return v ? *v : zero;
}

BigPtr MakeBig(mpz_class v) { return std::make_shared<const mpz_class>(std::move(v)); }

bool operator==(const Header& a, const Header& b) {
  return a.PreviousBlockHash == b.PreviousBlockHash && a.Creator == b.Creator &&
         a.StateHash == b.StateHash && a.TxHash == b.TxHash && a.ReceiptHash == b.ReceiptHash &&
         a.TxDebtHash == b.TxDebtHash && a.DebtHash == b.DebtHash &&
         BigOrZero(a.Difficulty) == BigOrZero(b.Difficulty) && a.Height == b.Height &&
         BigOrZero(a.CreateTimestamp) == BigOrZero(b.CreateTimestamp) && a.Witness == b.Witness &&
         a.SecondWitness == b.SecondWitness && a.Consensus == b.Consensus &&
         a.ExtraData == b.ExtraData;
}

size_t DecimalDigits(uint64_t v, uint8_t* out) {
  uint8_t tmp[20];
  size_t n = 0;
  do {
    tmp[19 - n++] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::memcpy(out, tmp + 20 - n, n);
  return n;
}

std::vector<uint8_t> Header::EncodeRLP() const {
  std::vector<uint8_t> payload;
  appendHead(payload, *this);
  rlp::AppendString(payload, Witness);
  appendTail(payload, *this);
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 9);
  rlp::AppendList(out, payload);
  return out;
}

common::Hash Header::Hash() const {
  std::vector<uint8_t> enc = EncodeRLP();
  return keccak(enc.data(), enc.size());
}

common::Hash Header::HashWithNonce(uint64_t nonce) {
  uint8_t d[20];
  size_t n = DecimalDigits(nonce, d);
  Witness.assign(d, d + n);
  return Hash();
}

std::string Header::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("PreviousBlockHash").String(PreviousBlockHash.MarshalText());
  w.Key("Creator").String(Creator.MarshalText());
  w.Key("StateHash").String(StateHash.MarshalText());
  w.Key("TxHash").String(TxHash.MarshalText());
  w.Key("ReceiptHash").String(ReceiptHash.MarshalText());
  w.Key("TxDebtHash").String(TxDebtHash.MarshalText());
  w.Key("DebtHash").String(DebtHash.MarshalText());
  auto big = [&](std::string_view key, const BigPtr& v) {
    w.Key(key);
    if (v) {
      w.Raw(v->get_str(10));
    } else {
      w.Null();
    }
  };
  auto bytes = [&](std::string_view key, const std::vector<uint8_t>& v) {
    w.Key(key);
    if (v.empty()) {
      w.Null();
    } else {
      w.String(base64(v));
    }
  };
  big("Difficulty", Difficulty);
  w.Key("Height").Uint(Height);
  big("CreateTimestamp", CreateTimestamp);
  bytes("Witness", Witness);
  bytes("SecondWitness", SecondWitness);
  w.Key("Consensus").Uint(Consensus);
  bytes("ExtraData", ExtraData);
  w.EndObject();
  return w.take();
}

errors::Result<Header> ReadHeader(json::Reader& r) {
  Header h;
  common::Hash* hashes[] = {&h.PreviousBlockHash, nullptr,       &h.StateHash, &h.TxHash,
                            &h.ReceiptHash,       &h.TxDebtHash, &h.DebtHash};
  std::string text;
  // One member's value; its refusals are errors, as the address and hash readers give them
  // (some coded).
  auto member = [&](int f) -> errors::MaybeError {
    std::string_view name = kFields[f];
    errors::MaybeError err;
    // Whether the value is of kind want, for the case to read; a value of another kind is
    // read past and refused.
    auto expect = [&](json::Kind want) {
      json::Refusal why;
      bool is = json::Expect(r, want, "Header", name, why);
      if (why) err = errors::Error(std::move(*why));
      return is;
    };
    auto kind = r.peek();
    if (!kind) return err;
    // A null sets the field back to its zero value, also after an earlier value.
    if (*kind == json::Kind::Null) {
      r.null();
      switch (f) {
        case 1: h.Creator = common::Address{}; break;
        case 7: h.Difficulty.reset(); break;
        case 8: h.Height = 0; break;
        case 9: h.CreateTimestamp.reset(); break;
        case 10: h.Witness.clear(); break;
        case 11: h.SecondWitness.clear(); break;
        case 12: h.Consensus = 0; break;
        case 13: h.ExtraData.clear(); break;
        default: *hashes[f] = common::Hash{}; break;
      }
      return err;
    }
    switch (f) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6: {
        if (!expect(json::Kind::String) || !r.string(text)) break;
        if (f == 1) {
          auto a = common::HexToAddress(text);
          if (a.ok())
            h.Creator = a.value();
          else
            err = a.error();
        } else {
          auto v = common::HexToHash(text);
          if (v.ok())
            *hashes[f] = v.value();
          else
            err = v.error();
        }
        break;
      }
      case 7:
      case 9: {
        std::string_view lit;
        if (!expect(json::Kind::Number) || !r.number(lit)) break;
        if (!json::IsIntegerLiteral(lit)) {
          err = errors::Error("Header field \"" + std::string(name) + "\" is not an integer");
          break;
        }
        // The RLP form has no negative integers, so such a header could never be hashed ("-0"
        // is 0).
        const bool minus = lit[0] == '-';
        if (minus) lit.remove_prefix(1);
        if (minus && lit.find_first_not_of('0') != std::string_view::npos) {
          err = errors::Error("Header field \"" + std::string(name) + "\" is negative");
          break;
        }
        (f == 7 ? h.Difficulty : h.CreateTimestamp) = ReadDecimal(lit);
        break;
      }
      case 8:
      case 12:
        if (auto why = json::ReadUint64(r, f == 8 ? h.Height : h.Consensus, "Header", name)) {
          err = errors::Error(std::move(*why));
        }
        break;
      case 10:
      case 11:
      case 13: {
        if (!expect(json::Kind::String) || !r.string(text)) break;
        auto v = unbase64(text);
        if (!v.ok()) {
          err = errors::Error("Header field \"" + std::string(name) + "\": " + v.error().message());
          break;
        }
        (f == 10 ? h.Witness : f == 11 ? h.SecondWitness : h.ExtraData) = std::move(v.value());
        break;
      }
    }
    return err;
  };
  errors::MaybeError err = json::ReadRecord(r, "a Header", kFields, member, false);
  if (!r.ok()) return errors::Error("header: " + r.error());
  if (err) return *err;
  if (!h.Difficulty) h.Difficulty = MakeBig(0);
  if (!h.CreateTimestamp) h.CreateTimestamp = MakeBig(0);
  return h;
}

errors::Result<Header> ParseHeader(std::string_view text) {
  json::Reader r(text);
  errors::Result<Header> h = ReadHeader(r);
  r.end();
  if (!r.ok()) return errors::Error("header: " + r.error());
  return h;
}

std::vector<uint8_t> EncodeItemsBeforeWitness(const Header& h) {
  std::vector<uint8_t> out;
  appendHead(out, h);
  return out;
}

}  // namespace tarnwick::pow
