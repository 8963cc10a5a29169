// Reading records from JSON through the pull reader: a record's {key, reader} table
// (MakeRecord), the one policy every record is read with (ReadRecord, ReadRecords), and the
// field readers with the refusal texts every record shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/reader.h"

namespace tarnwick::json {

// Why a value was refused; none when it was read (or the reader itself failed).
using Refusal = std::optional<std::string>;

// "cannot read a JSON <kind> into <record> field "<field>"": a value of the wrong kind.
std::string TypeError(std::string_view record, std::string_view field, Kind got);
// "cannot read a JSON <kind> as <noun>": a record that is not an object.
std::string NotRecordError(std::string_view noun, Kind got);

// Whether the next value is of kind want, for the caller to read. A null is read past (the
// field stays as it stands, as an absent key would leave it) and a value of another kind is
// read past with its refusal in why; both give false, as does a failure of the reader.
bool Expect(Reader& r, Kind want, std::string_view record, std::string_view field, Refusal& why);

// Field readers. Each reads one whole value at the reader's position into dst. A null leaves
// dst as it stands, as an absent key would; a value of another kind (or out of range) leaves
// it too, is read past, and its refusal is given. A failure of the reader itself gives no
// refusal: check Reader::ok().
Refusal ReadText(Reader& r, std::string& dst, std::string_view record, std::string_view field);
Refusal ReadBool(Reader& r, bool& dst, std::string_view record, std::string_view field);
// An integer literal from 0 to 2^64-1 without sign, fraction or exponent.
Refusal ReadUint64(Reader& r, uint64_t& dst, std::string_view record, std::string_view field);
// An integer literal within the signed 64-bit range, without fraction or exponent.
Refusal ReadInt64(Reader& r, int64_t& dst, std::string_view record, std::string_view field);

// What a null stands for where a whole record is expected.
enum class NullRecord : uint8_t {
  Empty,    // the record with every field empty, as {} would give
  Refused,  // no record: refused as any other value that is no object
};

// One field of a record: its key, and the reader of its value into the record. The reader
// reads the whole value at the reader's position (or reads it past) and gives its refusal,
// with the record's name and the key for the texts of its refusals. Its refusal is an
// optional of any type made from Refusal's text: Refusal itself, or a richer error.
template <class Rec, class Why = Refusal>
struct Field {
  using Read = Why (*)(Reader& r, Rec& dst, std::string_view record, std::string_view key);
  std::string_view key;
  Read read;
};

// A record's fields, each key tied to its reader once, and the names its refusals give: name
// in its members' ("Job field "height""), noun in that of a value that is no such record
// ("cannot read a JSON array as a Job"). Made by MakeRecord; the keys are matched as
// MatchField matches them.
template <class Rec, size_t N, class Why = Refusal>
struct Record {
  using Value = Rec;
  using Refusal = Why;
  std::string_view name;
  std::string_view noun;
  NullRecord null;
  std::array<std::string_view, N> keys;
  std::array<typename Field<Rec, Why>::Read, N> reads;
};

// The record of the given fields, with its names and what a null stands for.
template <class Rec, class Why = Refusal, size_t N>
constexpr Record<Rec, N, Why> MakeRecord(std::string_view name, std::string_view noun,
                                         NullRecord null, const Field<Rec, Why> (&members)[N]) {
  Record<Rec, N, Why> rec{name, noun, null, {}, {}};
  for (size_t i = 0; i < N; ++i) {
    rec.keys[i] = members[i].key;
    rec.reads[i] = members[i].read;
  }
  return rec;
}

// A record whose noun is its name, and a null the empty record.
template <class Rec, class Why = Refusal, size_t N>
constexpr Record<Rec, N, Why> MakeRecord(std::string_view name,
                                         const Field<Rec, Why> (&members)[N]) {
  return MakeRecord(name, name, NullRecord::Empty, members);
}

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// The member reader of the field M, chosen by the field's type: ReadText for a text, ReadBool
// for a truth value, ReadUint64 or ReadInt64 for an integer.
template <auto M>
Refusal ReadInto(Reader& r, typename MemberOf<decltype(M)>::Class& dst, std::string_view record,
                 std::string_view key) {
  using T = typename MemberOf<decltype(M)>::Type;
  if constexpr (std::is_same_v<T, std::string>) {
    return ReadText(r, dst.*M, record, key);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ReadBool(r, dst.*M, record, key);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return ReadUint64(r, dst.*M, record, key);
  } else {
    static_assert(std::is_same_v<T, int64_t>, "no field reader for this type");
    return ReadInt64(r, dst.*M, record, key);
  }
}

// One record read from the value at the reader's position: its kind, where it goes, and its
// first refusal.
template <class R>
struct Reading {
  const R& type;
  typename R::Value& dst;
  typename R::Refusal why{};

  // Reads the member when its key selects one of the record's keys; false when none does.
  // After the record's first refusal its members are read past unread.
  bool member(Reader& r, std::string_view key) {
    const int f = MatchField(key, type.keys);
    if (f < 0) return false;
    if (why) {
      r.skip();
    } else {
      why = type.reads[f](r, dst, type.name, type.keys[f]);
    }
    return true;
  }
  // The value, of kind k, is no record of this kind (a null is, unless the record refuses it).
  void notRecord(Kind k) {
    if (k != Kind::Null || type.null == NullRecord::Refused)
      why.emplace(NotRecordError(type.noun, k));
  }
};

template <class R>
Reading(const R&, typename R::Value&) -> Reading<R>;

// The same, each member read whatever the others gave: its refusal is dropped, as is the
// record's own.
template <class R>
struct LenientReading {
  const R& type;
  typename R::Value& dst;

  bool member(Reader& r, std::string_view key) {
    const int f = MatchField(key, type.keys);
    if (f < 0) return false;
    type.reads[f](r, dst, type.name, type.keys[f]);
    return true;
  }
  void notRecord(Kind) {}
};

// Reads the value at the reader's position whole as each of the readings, in one pass, under
// the one policy every record is read with: the first refusal wins, and the rest of the value
// is still read and validated, so that invalid JSON anywhere in it fails the reader (check
// Reader::ok(), which wins over a refusal; a refusal is not kept when the reader failed).
//
// The record's own refusal comes first: a value that is no object, or a null its record
// refuses (NullRecord). Then each member goes to the first reading whose keys its key selects
// (so the readings' keys should differ also without regard to letter case); members that
// select none are read past.
template <class... Readings>
void ReadRecords(Reader& r, Readings&... readings) {
  auto k = r.peek();
  if (!k) return;
  if (*k == Kind::Object) {
    if (!r.beginObject()) return;
    std::string key;
    while (r.nextMember(key)) {
      if (!(readings.member(r, key) || ...) && !r.skip()) break;
    }
  } else if (*k == Kind::Null ? r.null() : r.skip()) {
    (readings.notRecord(*k), ...);
  }
}

// Reads the record at the reader's position into dst (see ReadRecords); gives its first
// refusal.
template <class R>
typename R::Refusal ReadRecord(Reader& r, const R& type, typename R::Value& dst) {
  Reading<R> reading{type, dst};
  ReadRecords(r, reading);
  return std::move(reading.why);
}

// Reads the record at the reader's position into dst, each member read whatever the others
// gave: a refused value is passed over and the other members are still read.
template <class R>
void ReadRecordLeniently(Reader& r, const R& type, typename R::Value& dst) {
  LenientReading<R> reading{type, dst};
  ReadRecords(r, reading);
}

}  // namespace tarnwick::json
