// The JSON reader on any bytes: no crash and no hang (the reader has a nesting bound and keeps
// its stack on the heap); the pull reader's skip accepts and refuses as Parse does, with the
// same reasons; what reads once is written compactly, reads back to the same values, and
// writes again to the same text. Strings written by the writer are safe in one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/json.h"
#include "json/reader.h"
#include "support/json_dom.h"

namespace {

// A value tree flattened into events, walked without recursion (the nesting may be deep).
struct Event {
  enum Type { Scalar, Key, Open, Close } type;
  tarnwick::json::Kind kind;
  std::string text;  // decoded string or key, the raw number text, "" otherwise
  bool operator==(const Event&) const = default;
};

std::vector<Event> flatten(tarnwick::json::Value root) {
  std::vector<Event> out;
  struct Frame {
    tarnwick::json::Kind kind;
    tarnwick::json::Value::ElementIterator e, eEnd;
    tarnwick::json::Value::MemberIterator m, mEnd;
  };
  std::vector<Frame> stack;
  auto visit = [&](tarnwick::json::Value v) {
    tarnwick::json::Kind k = v.kind();
    if (k == tarnwick::json::Kind::Array) {
      out.push_back({Event::Open, k, ""});
      auto els = v.elements();
      stack.push_back({k, els.begin(), els.end(), {}, {}});
    } else if (k == tarnwick::json::Kind::Object) {
      out.push_back({Event::Open, k, ""});
      auto ms = v.members();
      stack.push_back({k, {}, {}, ms.begin(), ms.end()});
    } else if (k == tarnwick::json::Kind::String) {
      out.push_back({Event::Scalar, k, std::string(v.str())});
    } else if (k == tarnwick::json::Kind::Number) {
      out.push_back({Event::Scalar, k, std::string(v.raw())});
    } else {
      out.push_back({Event::Scalar, k, ""});
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.kind == tarnwick::json::Kind::Array) {
      if (f.e == f.eEnd) {
        out.push_back({Event::Close, f.kind, ""});
        stack.pop_back();
        continue;
      }
      tarnwick::json::Value v = *f.e;
      ++f.e;
      visit(v);  // may grow the stack: f is not used after this
    } else {
      if (f.m == f.mEnd) {
        out.push_back({Event::Close, f.kind, ""});
        stack.pop_back();
        continue;
      }
      tarnwick::json::Member m = *f.m;
      ++f.m;
      out.push_back({Event::Key, tarnwick::json::Kind::String, std::string(m.key)});
      visit(m.value());
    }
  }
  return out;
}

std::string write(const std::vector<Event>& events) {
  tarnwick::json::Writer w;
  for (const Event& e : events) {
    switch (e.type) {
      case Event::Key: w.key(e.text); break;
      case Event::Open:
        if (e.kind == tarnwick::json::Kind::Array)
          w.beginArray();
        else
          w.beginObject();
        break;
      case Event::Close:
        if (e.kind == tarnwick::json::Kind::Array)
          w.endArray();
        else
          w.endObject();
        break;
      case Event::Scalar:
        switch (e.kind) {
          case tarnwick::json::Kind::Null: w.null(); break;
          case tarnwick::json::Kind::False: w.boolean(false); break;
          case tarnwick::json::Kind::True: w.boolean(true); break;
          case tarnwick::json::Kind::Number: w.raw(e.text); break;
          default: w.string(e.text); break;
        }
        break;
    }
  }
  return w.take();
}

void checkNumber(tarnwick::json::Value v) {
  std::string_view r = v.raw();
  if (auto u = tarnwick::json::AsUint64(v)) FUZZ_CHECK(std::to_string(*u) == r);
  if (auto i = tarnwick::json::AsInt64(v)) FUZZ_CHECK(std::to_string(*i) == r || r == "-0");
  if (tarnwick::json::AsUint64(v) || tarnwick::json::AsInt64(v))
    FUZZ_CHECK(tarnwick::json::IsIntegerLiteral(v));
}

// A written string holds no raw control byte, no < > &, no U+2028/U+2029, and reads back
// as the input with each byte that begins no valid UTF-8 sequence replaced by U+FFFD.
void checkQuoted(std::string_view s) {
  std::string q;
  tarnwick::json::AppendQuoted(q, s);
  for (size_t i = 0; i < q.size(); ++i) {
    auto c = static_cast<uint8_t>(q[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
    FUZZ_CHECK(q.compare(i, 3, "\xE2\x80\xA8") != 0 && q.compare(i, 3, "\xE2\x80\xA9") != 0);
  }
  std::string want;
  for (size_t i = 0; i < s.size();) {
    size_t n = tarnwick::json::ValidUTF8Prefix(s.substr(i));
    if (n == 0) {
      want += "\xEF\xBF\xBD";
      ++i;
    } else {
      want.append(s.substr(i, n));
      i += n;
    }
  }
  auto doc = tarnwick::json::Parse(q);
  FUZZ_CHECK(doc && doc->root().kind() == tarnwick::json::Kind::String);
  FUZZ_CHECK(doc->root().str() == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  auto whole = tarnwick::json::Parse(text, &why);
  auto first = tarnwick::json::ParseFirst(text);
  if (!whole) FUZZ_CHECK(!why.empty());
  // A text that is one value is also its own first value.
  if (whole) FUZZ_CHECK(first && first->root().raw() == whole->root().raw());
  // The pull reader's skip validates exactly as Parse reads, with the same reasons.
  {
    tarnwick::json::Reader r(text);
    bool skipped = r.skip();
    FUZZ_CHECK(skipped == first.has_value());
    if (first) {
      size_t lead = text.find_first_not_of(" \t\r\n");
      FUZZ_CHECK(r.offset() == lead + first->root().raw().size());
    }
    FUZZ_CHECK((skipped && r.end()) == whole.has_value());
    if (!whole) FUZZ_CHECK(r.error() == why);
  }

  if (first) {
    tarnwick::json::Value root = first->root();
    // The first value's own text reads alone to the same values.
    auto alone = tarnwick::json::Parse(root.raw());
    FUZZ_CHECK(alone);
    std::vector<Event> events = flatten(root);
    FUZZ_CHECK(flatten(alone->root()) == events);

    std::string out = write(events);
    auto back = tarnwick::json::Parse(out);
    FUZZ_CHECK(back);
    FUZZ_CHECK(flatten(back->root()) == events);
    FUZZ_CHECK(write(flatten(back->root())) == out);

    for (const Event& e : events) {
      if (e.type == Event::Key && e.text.size() < 64) {
        // Key matching: exact first, else ASCII case folding (plus the two non-ASCII folds).
        constexpr std::string_view kNames[] = {"job_id", "height", "Height", "share_target"};
        int f = tarnwick::json::MatchField(e.text, kNames);
        bool ascii = true;
        for (char c : e.text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
        if (ascii) {
          auto low = [](std::string_view s) {
            std::string o(s);
            for (char& c : o)
              if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            return o;
          };
          int want = -1;
          for (int i = 0; i < 4 && want < 0; ++i)
            if (kNames[i] == e.text) want = i;
          for (int i = 0; i < 4 && want < 0; ++i)
            if (low(kNames[i]) == low(e.text)) want = i;
          FUZZ_CHECK(f == want);
        }
      }
    }
    // Numbers: the 64-bit readers agree with their literal text.
    if (root.kind() == tarnwick::json::Kind::Number) checkNumber(root);
    for (tarnwick::json::Value v : root.elements())
      if (v.kind() == tarnwick::json::Kind::Number) checkNumber(v);
  }

  if (size <= 4096) checkQuoted(text);
  return 0;
}
