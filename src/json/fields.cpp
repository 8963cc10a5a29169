#include "json/fields.h"

namespace tarnwick::json {

std::string TypeError(std::string_view record, std::string_view field, Kind got) {
  return "cannot read a JSON " + std::string(KindName(got)) + " into " + std::string(record) +
         " field \"" + std::string(field) + "\"";
}

std::string NotRecordError(std::string_view noun, Kind got) {
  return "cannot read a JSON " + std::string(KindName(got)) + " as " + std::string(noun);
}

namespace {

std::string uint64RangeError(std::string_view record, std::string_view field) {
  return std::string(record) + " field \"" + std::string(field) +
         "\" is not an integer from 0 to 18446744073709551615";
}

std::string int64RangeError(std::string_view record, std::string_view field) {
  return std::string(record) + " field \"" + std::string(field) +
         "\" is not a signed 64-bit integer";
}

// Reads past a value of the wrong kind; the refusal stands unless the reader failed.
Refusal refuse(Reader& r, std::string why) {
  if (!r.skip()) return std::nullopt;
  return why;
}

// The kind of the next value; nothing when the reader has failed or the value is a null,
// which is read past and leaves the field as it was.
std::optional<Kind> nonNull(Reader& r) {
  auto k = r.peek();
  if (k && *k == Kind::Null) {
    r.null();
    return std::nullopt;
  }
  return k;
}

template <typename T>
Refusal readInteger(Reader& r, T& dst, std::string_view record, std::string_view field,
                    std::optional<T> (*parse)(std::string_view),
                    std::string (*rangeError)(std::string_view, std::string_view)) {
  Refusal why;
  std::string_view lit;
  if (!Expect(r, Kind::Number, record, field, why) || !r.number(lit)) return why;
  auto v = parse(lit);
  if (!v) return rangeError(record, field);
  dst = *v;
  return std::nullopt;
}

}  // namespace

bool Expect(Reader& r, Kind want, std::string_view record, std::string_view field, Refusal& why) {
  auto k = nonNull(r);
  if (!k) return false;
  if (*k == want) return true;
  why = refuse(r, TypeError(record, field, *k));
  return false;
}

Refusal ReadText(Reader& r, std::string& dst, std::string_view record, std::string_view field) {
  Refusal why;
  if (Expect(r, Kind::String, record, field, why)) r.string(dst);
  return why;
}

Refusal ReadBool(Reader& r, bool& dst, std::string_view record, std::string_view field) {
  auto k = nonNull(r);
  if (!k) return std::nullopt;
  if (*k != Kind::True && *k != Kind::False) return refuse(r, TypeError(record, field, *k));
  bool v = false;
  if (r.boolean(v)) dst = v;
  return std::nullopt;
}

Refusal ReadUint64(Reader& r, uint64_t& dst, std::string_view record, std::string_view field) {
  return readInteger<uint64_t>(r, dst, record, field, ParseUint64, uint64RangeError);
}

Refusal ReadInt64(Reader& r, int64_t& dst, std::string_view record, std::string_view field) {
  return readInteger<int64_t>(r, dst, record, field, ParseInt64, int64RangeError);
}

}  // namespace tarnwick::json
