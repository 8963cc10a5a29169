#include "pow/header.h"

#include <cstring>

#include "common/base64.h"
#include "crypto/sha3/sha3.h"
#include "json/fields.h"
#include "json/json.h"
#include "pow/decimal.h"
#include "pow/rlp.h"

namespace tarnwick::pow {

namespace {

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

// Reading the JSON form. A member's refusals are errors, as the address and hash readers give
// them (some coded).

// The header being read, and the text buffer its members share.
struct Draft {
  pow::Header Header;
  std::string Text;
};

// "<record> field "<key>"<what>".
errors::Error fieldError(std::string_view record, std::string_view key, std::string_view what) {
  return errors::Error(std::string(record) + " field \"" + std::string(key) + "\"" +
                       std::string(what));
}

// Whether the value is of kind want, for the reader to read; a value of another kind is read
// past and refused in err.
bool expect(json::Reader& r, json::Kind want, std::string_view record, std::string_view key,
            errors::MaybeError& err) {
  json::Refusal why;
  bool is = json::Expect(r, want, record, key, why);
  if (why) err = errors::Error(std::move(*why));
  return is;
}

// The readers of a value that is not null, one per type of field.

// A hash in its text form.
errors::MaybeError readValue(json::Reader& r, common::Hash& dst, std::string& text,
                             std::string_view record, std::string_view key) {
  errors::MaybeError err;
  if (!expect(r, json::Kind::String, record, key, err) || !r.string(text)) return err;
  auto v = common::HexToHash(text);
  if (!v.ok()) return v.error();
  dst = v.value();
  return std::nullopt;
}

// An address in its text form.
errors::MaybeError readValue(json::Reader& r, common::Address& dst, std::string& text,
                             std::string_view record, std::string_view key) {
  errors::MaybeError err;
  if (!expect(r, json::Kind::String, record, key, err) || !r.string(text)) return err;
  auto a = common::HexToAddress(text);
  if (!a.ok()) return a.error();
  dst = a.value();
  return std::nullopt;
}

// A big integer: an integer literal of any length. The RLP form has no negative integers, so
// a negative one is refused: such a header could never be hashed ("-0" is 0).
errors::MaybeError readValue(json::Reader& r, BigPtr& dst, std::string&, std::string_view record,
                             std::string_view key) {
  errors::MaybeError err;
  std::string_view lit;
  if (!expect(r, json::Kind::Number, record, key, err) || !r.number(lit)) return err;
  if (!json::IsIntegerLiteral(lit)) return fieldError(record, key, " is not an integer");
  const bool minus = lit[0] == '-';
  if (minus) lit.remove_prefix(1);
  if (minus && lit.find_first_not_of('0') != std::string_view::npos) {
    return fieldError(record, key, " is negative");
  }
  dst = ReadDecimal(lit);
  return std::nullopt;
}

errors::MaybeError readValue(json::Reader& r, uint64_t& dst, std::string&, std::string_view record,
                             std::string_view key) {
  if (auto why = json::ReadUint64(r, dst, record, key)) return errors::Error(std::move(*why));
  return std::nullopt;
}

// A byte string in base64.
errors::MaybeError readValue(json::Reader& r, std::vector<uint8_t>& dst, std::string& text,
                             std::string_view record, std::string_view key) {
  errors::MaybeError err;
  if (!expect(r, json::Kind::String, record, key, err) || !r.string(text)) return err;
  auto v = common::DecodeBase64(text);
  if (!v.ok()) return fieldError(record, key, ": " + v.error().message());
  dst = std::move(v.value());
  return std::nullopt;
}

// The reader of the field M. A null sets the field back to its zero value, also after an
// earlier value; any other value goes to the reader of the field's type.
template <auto M>
errors::MaybeError readField(json::Reader& r, Draft& d, std::string_view record,
                             std::string_view key) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind == json::Kind::Null) {
    r.null();
    d.Header.*M = {};
    return std::nullopt;
  }
  return readValue(r, d.Header.*M, d.Text, record, key);
}

// The 14 fields in their JSON order.
constexpr json::Field<Draft, errors::MaybeError> kHeaderFields[] = {
    {"PreviousBlockHash", readField<&Header::PreviousBlockHash>},
    {"Creator", readField<&Header::Creator>},
    {"StateHash", readField<&Header::StateHash>},
    {"TxHash", readField<&Header::TxHash>},
    {"ReceiptHash", readField<&Header::ReceiptHash>},
    {"TxDebtHash", readField<&Header::TxDebtHash>},
    {"DebtHash", readField<&Header::DebtHash>},
    {"Difficulty", readField<&Header::Difficulty>},
    {"Height", readField<&Header::Height>},
    {"CreateTimestamp", readField<&Header::CreateTimestamp>},
    {"Witness", readField<&Header::Witness>},
    {"SecondWitness", readField<&Header::SecondWitness>},
    {"Consensus", readField<&Header::Consensus>},
    {"ExtraData", readField<&Header::ExtraData>},
};
constexpr auto kHeader =
    json::MakeRecord("Header", "a Header", json::NullRecord::Refused, kHeaderFields);

}  // namespace

const mpz_class& BigOrZero(const BigPtr& v) {
  static const mpz_class kZero;
  return v ? *v : kZero;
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
  w.beginObject();
  w.key("PreviousBlockHash").string(PreviousBlockHash.MarshalText());
  w.key("Creator").string(Creator.MarshalText());
  w.key("StateHash").string(StateHash.MarshalText());
  w.key("TxHash").string(TxHash.MarshalText());
  w.key("ReceiptHash").string(ReceiptHash.MarshalText());
  w.key("TxDebtHash").string(TxDebtHash.MarshalText());
  w.key("DebtHash").string(DebtHash.MarshalText());
  auto big = [&](std::string_view key, const BigPtr& v) {
    w.key(key);
    if (v) {
      w.raw(v->get_str(10));
    } else {
      w.null();
    }
  };
  auto bytes = [&](std::string_view key, const std::vector<uint8_t>& v) {
    w.key(key);
    if (v.empty()) {
      w.null();
    } else {
      w.string(common::EncodeBase64(v));
    }
  };
  big("Difficulty", Difficulty);
  w.key("Height").uint64(Height);
  big("CreateTimestamp", CreateTimestamp);
  bytes("Witness", Witness);
  bytes("SecondWitness", SecondWitness);
  w.key("Consensus").uint64(Consensus);
  bytes("ExtraData", ExtraData);
  w.endObject();
  return w.take();
}

errors::Result<Header> ReadHeader(json::Reader& r) {
  Draft d;
  errors::MaybeError err = json::ReadRecord(r, kHeader, d);
  if (!r.ok()) return errors::Error("header: " + r.error());
  if (err) return *err;
  if (!d.Header.Difficulty) d.Header.Difficulty = MakeBig(0);
  if (!d.Header.CreateTimestamp) d.Header.CreateTimestamp = MakeBig(0);
  return std::move(d.Header);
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
