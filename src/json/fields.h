// Reading records from JSON through the pull reader: the one policy every record is read with
// (ReadRecord), the walk over a record's members it is built on, and the field readers with the
// refusal texts every record shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

// The members of one record at the reader's position, the walk ReadRecord is built on. An
// object gives its members; a null gives none when nullIsEmpty is set; any other value is read
// past and refused.
class Fields {
 public:
  Fields(Reader& r, std::string_view noun, bool nullIsEmpty = true);

  // Why the value is no record of this kind; none for an object (and an allowed null).
  const Refusal& refusal() const { return refusal_; }

  // Moves to the next member whose key selects one of names (exact, else without regard to
  // letter case, see MatchField), giving the name's index; the reader then stands on the
  // member's value, which the caller must read (or skip). Members that match no name are read
  // past. False when the record has ended or the reader failed.
  bool next(std::span<const std::string_view> names, int& field);

 private:
  Reader& r_;
  bool open_ = false;
  Refusal refusal_;
  std::string key_;
};

// Reads the record at the reader's position whole, under the one policy every record is read
// with: the first refusal wins, and the rest of the value is still read and validated, so that
// invalid JSON anywhere in it fails the reader (check Reader::ok(), which wins over a refusal).
//
// The record's own refusal comes first (a value that is no object, or a null when nullIsEmpty
// is not set; see Fields). Then read(index) is called for each member whose key selects
// names[index], with the reader on the member's value, which it must read or read past; it
// gives the member's refusal, as an optional of any type made from Refusal's text (Refusal
// itself, or a richer error). After a refusal the remaining members are read past unread.
// Gives the first refusal, of read's type.
template <class Read>
auto ReadRecord(Reader& r, std::string_view noun, std::span<const std::string_view> names,
                Read&& read, bool nullIsEmpty = true) -> std::invoke_result_t<Read&, int> {
  Fields fields(r, noun, nullIsEmpty);
  std::invoke_result_t<Read&, int> why;
  if (fields.refusal()) why.emplace(*fields.refusal());
  int f;
  while (fields.next(names, f)) {
    if (why) {
      r.skip();
    } else {
      why = read(f);
    }
  }
  return why;
}

}  // namespace tarnwick::json
