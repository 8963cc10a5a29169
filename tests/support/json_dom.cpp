#include "support/json_dom.h"

#include <utility>

#include "json/reader.h"

namespace tarnwick::json {

// Builds a Document from the pull reader's walk: one node per value, in source order, with
// an explicit stack of open containers, so that the nesting depth costs heap, never call stack.
class Parser {
 public:
  Parser(std::string_view text, Document& doc) : t_(text), r_(text), d_(doc) {}

  // Parses one value from the first non-space byte; with whole set, nothing but white space
  // may follow it.
  bool parse(bool whole) {
    if (!value()) return false;
    while (!open_.empty()) {
      size_t top = open_.back();
      bool more;
      if (d_.nodes_[top].kind == Kind::Object) {
        more = r_.nextMember(key_);
        if (more) {
          size_t n = addNode(Kind::String, r_.keyBegin());
          closeNode(n, r_.keyEnd());
          d_.nodes_[n].str = d_.strings_.size();
          d_.nodes_[n].len = key_.size();
          d_.strings_ += key_;
        }
      } else {
        more = r_.nextElement();
      }
      if (!r_.ok()) return false;
      if (!more) {
        closeNode(top, r_.offset());
        open_.pop_back();
      } else if (!value()) {
        return false;
      }
    }
    d_.text_.assign(t_.substr(0, r_.offset()));
    return !whole || r_.end();
  }

  const std::string& error() const { return r_.error(); }

 private:
  size_t addNode(Kind k, size_t begin) {
    d_.nodes_.push_back(Document::Node{k, begin, begin, 0, 0, 0});
    return d_.nodes_.size() - 1;
  }
  void closeNode(size_t n, size_t end) {
    d_.nodes_[n].end = end;
    d_.nodes_[n].after = d_.nodes_.size();
  }

  bool value() {
    auto k = r_.peek();
    if (!k) return false;
    size_t b = r_.valueOffset();
    bool ok = true;
    switch (*k) {
      case Kind::Object:
      case Kind::Array:
        if (!(*k == Kind::Object ? r_.beginObject() : r_.beginArray())) return false;
        open_.push_back(addNode(*k, b));
        return true;
      case Kind::String: {
        size_t start = d_.strings_.size();
        if (!r_.appendString(d_.strings_)) return false;
        size_t n = addNode(Kind::String, b);
        d_.nodes_[n].str = start;
        d_.nodes_[n].len = d_.strings_.size() - start;
        closeNode(n, r_.offset());
        return true;
      }
      case Kind::Number: {
        std::string_view lit;
        ok = r_.number(lit);
        break;
      }
      case Kind::Null: ok = r_.null(); break;
      case Kind::True:
      case Kind::False: {
        bool v;
        ok = r_.boolean(v);
        break;
      }
    }
    if (!ok) return false;
    closeNode(addNode(*k, b), r_.offset());
    return true;
  }

  std::string_view t_;
  Reader r_;
  Document& d_;
  std::vector<size_t> open_;  // node indices of the unclosed containers
  std::string key_;
};

namespace {

std::optional<Document> parseImpl(std::string_view text, bool whole, std::string* error) {
  Document doc;
  Parser p(text, doc);
  if (!p.parse(whole)) {
    if (error) *error = p.error();
    return std::nullopt;
  }
  return doc;
}

}  // namespace

// --- values ---

Kind Value::kind() const { return doc_->nodes_[node_].kind; }

std::string_view Value::raw() const {
  const auto& n = doc_->nodes_[node_];
  return std::string_view(doc_->text_).substr(n.begin, n.end - n.begin);
}

std::string_view Value::str() const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind != Kind::String) return {};
  return std::string_view(doc_->strings_).substr(n.str, n.len);
}

Value::Elements Value::elements() const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind != Kind::Array) return {doc_, 0, 0};
  return {doc_, node_ + 1, n.after};
}

Value::Members Value::members() const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind != Kind::Object) return {doc_, 0, 0};
  return {doc_, node_ + 1, n.after};
}

Value::ElementIterator Value::Elements::begin() const { return {doc, first}; }
Value::ElementIterator Value::Elements::end() const { return {doc, last}; }
Value::MemberIterator Value::Members::begin() const { return {doc, first}; }
Value::MemberIterator Value::Members::end() const { return {doc, last}; }

Value::ElementIterator& Value::ElementIterator::operator++() {
  i_ = doc_->nodes_[i_].after;
  return *this;
}

// An object's children are its keys and values in turn.
Member Value::MemberIterator::operator*() const {
  return Member{Value(doc_, i_).str(), doc_, i_ + 1};
}

Value::MemberIterator& Value::MemberIterator::operator++() {
  i_ = doc_->nodes_[i_ + 1].after;
  return *this;
}

Value Member::value() const { return Value(doc, node); }

std::optional<Document> Parse(std::string_view text, std::string* error) {
  return parseImpl(text, true, error);
}

std::optional<Document> ParseFirst(std::string_view text, std::string* error) {
  return parseImpl(text, false, error);
}

bool IsIntegerLiteral(Value v) { return v.kind() == Kind::Number && IsIntegerLiteral(v.raw()); }

std::optional<uint64_t> AsUint64(Value v) {
  if (v.kind() != Kind::Number) return std::nullopt;
  return ParseUint64(v.raw());
}

std::optional<int64_t> AsInt64(Value v) {
  if (v.kind() != Kind::Number) return std::nullopt;
  return ParseInt64(v.raw());
}

}  // namespace tarnwick::json
