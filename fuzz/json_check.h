// A strict reader of one JSON document (RFC 8259) that only says whether
// the text is one: a value, with white space around it and nothing else;
// strings of valid UTF-8 with no control characters and only the escapes
// JSON has; numbers as JSON writes them. Nesting deeper than MaxDepth is
// refused rather than followed.
#pragma once

#include <cstddef>
#include <string_view>

class JsonCheck {
 public:
  static constexpr int MaxDepth = 64;

  /// Whether `text` is one JSON document; if not, `where` is set to the
  /// byte offset at which it stops being one.
  static bool isDocument(std::string_view text, std::size_t *where = nullptr) {
    JsonCheck check(text);
    const bool ok = check.value(0) && (check.space(), check.at_ == text.size());
    if (!ok && where != nullptr) *where = check.at_;
    return ok;
  }

 private:
  explicit JsonCheck(std::string_view text) : text_(text) {}

  bool more() const { return at_ < text_.size(); }
  unsigned char peek() const { return more() ? static_cast<unsigned char>(text_[at_]) : 0; }
  bool take(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  void space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool value(int depth) {
    space();
    switch (peek()) {
      case '{': return depth < MaxDepth && object(depth + 1);
      case '[': return depth < MaxDepth && array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(int depth) {
    ++at_;
    space();
    if (take('}')) return true;
    do {
      space();
      if (!string()) return false;
      space();
      if (!take(':') || !value(depth)) return false;
      space();
    } while (take(','));
    return take('}');
  }

  bool array(int depth) {
    ++at_;
    space();
    if (take(']')) return true;
    do {
      if (!value(depth)) return false;
      space();
    } while (take(','));
    return take(']');
  }

  bool number() {
    take('-');
    if (take('0')) {
    } else if (digit(peek()) && peek() != '0') {
      while (digit(peek())) ++at_;
    } else {
      return false;
    }
    if (take('.')) {
      if (!digit(peek())) return false;
      while (digit(peek())) ++at_;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digit(peek())) return false;
      while (digit(peek())) ++at_;
    }
    return true;
  }

  bool hex4() {
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = peek();
      if (!(digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
      ++at_;
    }
    return true;
  }

  /// One UTF-8 sequence of at least two bytes, the shortest for its code
  /// point, not a surrogate, at most U+10FFFF.
  bool utf8() {
    const unsigned char lead = peek();
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4) return false;
    unsigned long code = lead & (0x3F >> (length - 1));
    for (int i = 1; i < length; ++i) {
      if (at_ + i >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_ + i]);
      if ((c & 0xC0) != 0x80) return false;
      code = code << 6 | (c & 0x3F);
    }
    const unsigned long least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    at_ += static_cast<std::size_t>(length);
    return true;
  }

  bool string() {
    if (!take('"')) return false;
    for (;;) {
      const unsigned char c = peek();
      if (!more() || c < 0x20) return false;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        const unsigned char e = peek();
        ++at_;
        if (e == 'u') {
          if (!hex4()) return false;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
      } else if (c < 0x80) {
        ++at_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};
