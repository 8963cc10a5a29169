// A pull reader over strict JSON text: the caller walks the values it wants and skips the rest.
// It validates every byte it passes but builds nothing: a skipped value costs no memory beyond
// one byte per open container.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tarnwick::json {

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  // False once the text failed to read; error() then gives the reason ("unexpected end of JSON
  // input", or "invalid character ... at offset N"). The first failure stands.
  bool ok() const { return err_.empty(); }
  const std::string& error() const { return err_; }

  // The kind of the value starting at the next non-space byte, without consuming it. Fails at
  // the end of the text or at a byte that begins no value. A literal is checked only when read.
  std::optional<Kind> peek();

  // Each reads one value of its kind at the next non-space byte (check with peek first) and
  // gives false on failure.
  bool null();
  bool boolean(bool& out);
  // A number's literal text, as written.
  bool number(std::string_view& out);
  // A string's decoded text (replacing out): escapes resolved, invalid UTF-8 and lone
  // surrogates as U+FFFD.
  bool string(std::string& out);
  // The same, appending the decoded text to out.
  bool appendString(std::string& out);

  // Opens an object or array; at most kMaxDepth containers may be open at once.
  bool beginObject();
  bool beginArray();
  // Moves to the next member of the innermost open object: true with its decoded key in key,
  // positioned on its value; false when the object closed (more is false) or on failure.
  bool nextMember(std::string& key);
  // Moves to the next element of the innermost open array; false when it closed or on failure.
  bool nextElement();

  // Reads and validates one whole value without keeping any of it.
  bool skip();

  // True when only white space is left; otherwise fails ("invalid character after top-level
  // value at offset N").
  bool end();

  // Offset of the next unread byte, and of the next non-space byte.
  size_t offset() const { return i_; }
  size_t valueOffset();
  // The text being read.
  std::string_view text() const { return t_; }
  // Source range of the last member key read, quotes included.
  size_t keyBegin() const { return keyBegin_; }
  size_t keyEnd() const { return keyEnd_; }

 private:
  bool fail(size_t at, std::string_view context);
  // Whether the next value is of kind want; fails otherwise.
  bool at(Kind want);
  void space();
  bool open(char c);
  // Advances in the innermost container after '{', '[' or a value; sets more when a value (or
  // member key, stored in key when given) follows, clears it when the container closed.
  bool next(std::string* key, bool& more);
  bool key(std::string* out);
  bool scalar();
  bool literal(std::string_view word);
  bool numberAt();
  bool stringAt(std::string* out);
  bool escape(std::string* out);

  std::string_view t_;
  size_t i_ = 0;
  std::string err_;
  // Per open container: '{' or '[' while nothing has been read in it, '}' or ']' after.
  std::string open_;
  size_t keyBegin_ = 0, keyEnd_ = 0;
};

}  // namespace tarnwick::json
