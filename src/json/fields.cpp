#include "json/fields.h"

namespace json {

std::string TypeError(std::string_view record, std::string_view field, Kind got) {
  return "cannot read a JSON " + std::string(KindName(got)) + " into " + std::string(record) +
         " field \"" + std::string(field) + "\"";
}

std::string NotRecordError(std::string_view noun, Kind got) {
  return "cannot read a JSON " + std::string(KindName(got)) + " as " + std::string(noun);
}

std::string Uint64RangeError(std::string_view record, std::string_view field) {
  return std::string(record) + " field \"" + std::string(field) +
         "\" is not an integer from 0 to 18446744073709551615";
}

std::string Int64RangeError(std::string_view record, std::string_view field) {
  return std::string(record) + " field \"" + std::string(field) +
         "\" is not a signed 64-bit integer";
}

namespace {

// Reads past a value of the wrong kind; the refusal stands unless the reader failed.
Refusal refuse(Reader& r, std::string why) {
  if (!r.skip()) return std::nullopt;
  return why;
}

}  // namespace

Refusal ReadText(Reader& r, std::string& dst, std::string_view record,
                            std::string_view field) {
  auto k = r.peek();
  if (!k) return std::nullopt;
  if (*k == Kind::Null) {
    r.null();
    return std::nullopt;
  }
  if (*k != Kind::String) return refuse(r, TypeError(record, field, *k));
  r.string(dst);
  return std::nullopt;
}

Refusal ReadBool(Reader& r, bool& dst, std::string_view record, std::string_view field) {
  auto k = r.peek();
  if (!k) return std::nullopt;
  if (*k == Kind::Null) {
    r.null();
    return std::nullopt;
  }
  if (*k != Kind::True && *k != Kind::False) return refuse(r, TypeError(record, field, *k));
  bool v = false;
  if (r.boolean(v)) dst = v;
  return std::nullopt;
}

Refusal ReadUint64(Reader& r, uint64_t& dst, std::string_view record,
                              std::string_view field) {
  auto k = r.peek();
  if (!k) return std::nullopt;
  if (*k == Kind::Null) {
    r.null();
    return std::nullopt;
  }
  if (*k != Kind::Number) return refuse(r, TypeError(record, field, *k));
  std::string_view lit;
  if (!r.number(lit)) return std::nullopt;
  auto v = ParseUint64(lit);
  if (!v) return Uint64RangeError(record, field);
  dst = *v;
  return std::nullopt;
}

Refusal ReadInt64(Reader& r, int64_t& dst, std::string_view record,
                             std::string_view field) {
  auto k = r.peek();
  if (!k) return std::nullopt;
  if (*k == Kind::Null) {
    r.null();
    return std::nullopt;
  }
  if (*k != Kind::Number) return refuse(r, TypeError(record, field, *k));
  std::string_view lit;
  if (!r.number(lit)) return std::nullopt;
  auto v = ParseInt64(lit);
  if (!v) return Int64RangeError(record, field);
  dst = *v;
  return std::nullopt;
}

Fields::Fields(Reader& r, std::string_view noun, bool nullIsEmpty) : r_(r) {
  auto k = r.peek();
  if (!k) return;
  if (*k == Kind::Object) {
    open_ = r.beginObject();
  } else if (*k == Kind::Null && nullIsEmpty) {
    null_ = r.null();
  } else {
    refusal_ = refuse(r, NotRecordError(noun, *k));
  }
}

bool Fields::next(std::span<const std::string_view> names, int& field) {
  while (open_) {
    if (!r_.nextMember(key_)) {
      open_ = false;
      break;
    }
    field = MatchField(key_, names);
    if (field >= 0) return true;
    if (!r_.skip()) open_ = false;
  }
  return false;
}

}  // namespace json
