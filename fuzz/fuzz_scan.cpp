// The first-value scanner on any bytes: fed in chunks cut anywhere it ends where it ends when
// fed whole, never counts a byte after the value's end as read, and ends exactly where the
// reader's first value ends; the value it finds reads as the reader reads the whole text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/json.h"
#include "json/scan.h"
#include "support/json_dom.h"

namespace {

struct Outcome {
  tarnwick::json::Scanner::State state;
  uint64_t begin, end, consumed;
  bool operator==(const Outcome&) const = default;
};

Outcome scan(std::string_view text, const std::vector<size_t>& cuts) {
  tarnwick::json::Scanner s;
  uint64_t consumed = 0;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : text.size();
    size_t n = s.feed(text.substr(from, to - from));
    FUZZ_CHECK(n <= to - from);
    consumed += n;
    from = to;
  }
  tarnwick::json::Scanner::State st = s.finish();
  Outcome o{st, 0, 0, consumed};
  if (st == tarnwick::json::Scanner::State::Open || st == tarnwick::json::Scanner::State::Complete)
    o.begin = s.begin();
  if (st == tarnwick::json::Scanner::State::Complete) o.end = s.end();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using State = tarnwick::json::Scanner::State;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Outcome whole = scan(text, {});

  // Any two-chunk split gives the same outcome; so do one byte a chunk and a few cuts.
  for (size_t cut : {size / 2, size / 3, size > 0 ? data[0] % size : 0}) {
    FUZZ_CHECK(scan(text, {cut}) == whole);
  }
  if (size <= 512) {
    std::vector<size_t> bytes;
    for (size_t i = 1; i < size; ++i) bytes.push_back(i);
    FUZZ_CHECK(scan(text, bytes) == whole);
  }

  if (whole.state == State::Complete) {
    FUZZ_CHECK(whole.begin < whole.end && whole.end <= size);
    FUZZ_CHECK(whole.consumed == whole.end);
  } else if (whole.state != State::Invalid) {
    FUZZ_CHECK(whole.consumed == size);
  }

  // The reader's first value is exactly the scanner's; and the scanner's value reads (or
  // fails to) as the whole text does.
  auto first = tarnwick::json::ParseFirst(text);
  if (first) {
    FUZZ_CHECK(whole.state == State::Complete);
    std::string_view raw = first->root().raw();
    FUZZ_CHECK(whole.end - whole.begin == raw.size());
    FUZZ_CHECK(text.substr(whole.begin, raw.size()) == raw);
  }
  if (whole.state == State::Complete) {
    auto alone = tarnwick::json::ParseFirst(text.substr(whole.begin, whole.end - whole.begin));
    FUZZ_CHECK(static_cast<bool>(alone) == static_cast<bool>(first));
  }
  return 0;
}
