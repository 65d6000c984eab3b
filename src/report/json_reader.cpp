/*
 * Parses JSON by recursive descent over a text that stays in place, with one position that only
 * the parsing methods move. value() picks the method by the first character, and object() and
 * array() call it again one level deeper. A null target means that the part is checked by the same
 * grammar but not stored, which is how a shape drops what it doesn't name. The first failure is
 * kept and passed up as false, so the position stays near the fault for readJson to report.
 */
#include "report/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

// A linear search that returns a pointer into `members`, so the pointer holds only as long as that
// vector isn't changed.
const JsonValue *JsonValue::member(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  for (const auto &[name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

namespace {

struct Reader {
  std::string_view text;
  std::size_t at = 0;
  const char *error = nullptr;

  bool fail(const char *why) {
    // Only the first reason is kept, so a later call can't hide it. The false returned lets a
    // caller fail and leave in one statement.
    if (error == nullptr) error = why;
    return false;
  }
  bool more() const { return at < text.size(); }
  // The end reads as a zero byte, which matches no token, so callers can compare without testing
  // for the end first.
  char peek() const { return more() ? text[at] : '\0'; }
  void space() {
    while (more() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool literal(const char *word) {
    const std::size_t n = std::strlen(word);
    // What follows the word is not looked at here: in "truex" the x is refused by the caller,
    // which expects a separator or the end.
    if (text.substr(at, n) != word) return fail("not a JSON value");
    at += n;
    return true;
  }

  // Whether a shape says what to keep; else all of the document is kept.
  bool shaped = false;

  /// A value into `v`, as `shape` keeps it where shaped; nullptr: checked and dropped.
  bool value(JsonValue *v, int depth, const JsonShape *shape) {
    space();
    // Takes the type and number of a value that is dropped, so the cases below needn't test `v`
    // each time.
    JsonValue dropped;
    JsonValue &into = v != nullptr ? *v : dropped;
    switch (peek()) {
      case '{': return object(v, depth, shape);
      case '[': return array(v, depth, shape);
      case '"': into.type = JsonValue::Type::String; return string(v != nullptr ? &into.text : nullptr);
      case 't': into.type = JsonValue::Type::Boolean; into.boolean = true; return literal("true");
      case 'f': into.type = JsonValue::Type::Boolean; return literal("false");
      case 'n': into.type = JsonValue::Type::Null; return literal("null");
      default: return number(into, v == nullptr);
    }
  }

  /// The shape of the member `name` of an object of `shape`; `kept` false where it is dropped.
  const JsonShape *memberShape(const JsonShape *shape, std::string_view name, bool &kept) const {
    // Without a shape every member is kept. With one, a name it doesn't list is dropped, and so
    // are all names where the shape is nullptr.
    kept = !shaped;
    if (!shaped || shape == nullptr) return nullptr;
    for (std::size_t i = 0; i < shape->memberCount; ++i)
      if (shape->members[i].name == name) return kept = true, shape->members[i].shape;
    return nullptr;
  }

  bool object(JsonValue *v, int depth, const JsonShape *shape) {
    // The document itself is at depth 0, so 64 levels pass and the 65th is refused before the
    // recursion goes further.
    if (depth >= JsonMaxDepth) return fail("nested too deep");
    if (v != nullptr) v->type = JsonValue::Type::Object;
    ++at;
    space();
    // An empty object is accepted only here. After a comma the loop wants a name, so a trailing
    // comma is refused.
    if (peek() == '}') return ++at, true;
    // The names of an object kept, each once: a reader that took the first
    // of two, or the last, would give another report than the file holds.
    std::unordered_set<std::string> names;
    for (;;) {
      space();
      if (peek() != '"') return fail("a member's name is a string");
      const std::size_t nameAt = at;
      std::string name;
      if (!string(v != nullptr ? &name : nullptr)) return false;
      // Checked before the shape is asked, so a name given twice is refused even where the shape
      // would drop both.
      if (v != nullptr && !names.insert(name).second) {
        // Back to the opening quote of the second name, so that the offset reported points at it
        // and not past it.
        at = nameAt;
        return fail("a member's name twice in one object");
      }
      space();
      if (peek() != ':') return fail("a ':' after a member's name");
      ++at;
      bool kept = false;
      const JsonShape *inner = v != nullptr ? memberShape(shape, name, kept) : nullptr;
      JsonValue *member = nullptr;
      if (kept) {
        v->members.push_back(JsonMember{std::move(name), JsonValue{}});
        // This pointer stays good during the call below: the recursion fills the new member's own
        // vectors, and `members` doesn't grow again until it returns.
        member = &v->members.back().second;
      }
      if (!value(member, depth + 1, inner)) return false;
      space();
      if (peek() == '}') return ++at, true;
      if (peek() != ',') return fail("a ',' or '}' after a member");
      ++at;
    }
  }

  bool array(JsonValue *v, int depth, const JsonShape *shape) {
    if (depth >= JsonMaxDepth) return fail("nested too deep");
    if (v != nullptr) v->type = JsonValue::Type::Array;
    ++at;
    space();
    if (peek() == ']') return ++at, true;
    const JsonShape *element = shaped && shape != nullptr ? shape->element : nullptr;
    // No limit without a shape. With one, an array whose shape is nullptr or names no element
    // shape keeps nothing, and any element in it sets `cut`.
    const std::size_t most = !shaped ? SIZE_MAX : shape != nullptr && shape->element != nullptr ? shape->most : 0;
    for (;;) {
      JsonValue *into = nullptr;
      if (v != nullptr && v->elements.size() < most) {
        v->elements.emplace_back();
        into = &v->elements.back();
      } else if (v != nullptr) {
        // Elements past the limit are still parsed: with `most` 2, [1,2,3] keeps 1 and 2 and sets
        // `cut`, and a fault in the third still refuses the document.
        v->cut = true;
      }
      if (!value(into, depth + 1, element)) return false;
      space();
      if (peek() == ']') return ++at, true;
      if (peek() != ',') return fail("a ',' or ']' after an element");
      ++at;
    }
  }

  /// Four hex digits of a \u escape.
  bool hex4(std::uint32_t &code) {
    code = 0;
    for (int i = 0; i < 4; ++i, ++at) {
      const char c = peek();
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return fail("a \\u escape has four hex digits");
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // The length follows from the size of the code: 0xE9 takes two bytes, 0xC3 0xA9. The caller has
  // already joined or refused surrogates, so none is encoded here.
  static void putUtf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  /// A string into `out`; nullptr: checked and dropped.
  bool string(std::string *out) {
    std::string dropped;
    return string(out != nullptr ? *out : dropped, out == nullptr);
  }

  bool string(std::string &out, bool drop) {
    ++at;
    for (;;) {
      // Tests more() rather than peek(), so a zero byte inside the string is refused as a control
      // character and not taken for the end of the text.
      if (!more()) return fail("a string that does not end");
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') return ++at, true;
      if (c < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        if (!drop) out += static_cast<char>(c);
        ++at;
        continue;
      }
      ++at;
      const char e = peek();
      ++at;
      // The two arrays run in parallel: 'n' is at index 5 of the first, and index 5 of the second
      // is the line feed.
      static const char Plain[] = "\"\\/bfnrt", Meant[] = "\"\\/\b\f\n\r\t";
      // strchr also finds the terminating zero, so '\0' is kept from it, or the end of the text
      // would pass as an escape.
      if (const char *p = e != '\0' ? std::strchr(Plain, e) : nullptr) {
        if (!drop) out += Meant[p - Plain];
        continue;
      }
      if (e != 'u') return fail("an unknown escape in a string");
      std::uint32_t code;
      if (!hex4(code)) return false;
      if (code >= 0xDC00 && code < 0xE000) return fail("a lone low surrogate in a string");
      if (code >= 0xD800 && code < 0xDC00) {
        std::uint32_t low;
        if (text.substr(at, 2) != "\\u") return fail("a lone high surrogate in a string");
        at += 2;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low >= 0xE000) return fail("a lone high surrogate in a string");
        // Each half carries 10 bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      if (!drop) putUtf8(out, code);
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  /// A number into `v`; where `drop`, only checked.
  bool number(JsonValue &v, bool drop) {
    const std::size_t start = at;
    if (peek() == '-') ++at;
    // A leading zero stands alone: "01" ends after the 0, and the caller then refuses the 1.
    if (peek() == '0') {
      ++at;
    } else if (digit(peek())) {
      while (digit(peek())) ++at;
    } else {
      return fail("not a JSON value");
    }
    const std::size_t integerEnd = at;
    if (peek() == '.') {
      ++at;
      if (!digit(peek())) return fail("a number's fraction has digits");
      while (digit(peek())) ++at;
    }
    const bool exponent = peek() == 'e' || peek() == 'E';
    if (exponent) {
      ++at;
      if (peek() == '+' || peek() == '-') ++at;
      if (!digit(peek())) return fail("a number's exponent has digits");
      while (digit(peek())) ++at;
    }
    v.type = JsonValue::Type::Number;
    // One that is dropped is converted only where it could be too large
    // (an exponent, or past 300 digits): so much is refused wherever it is.
    if (drop && !exponent && at - start < 300) return true;
    // strtod needs a terminating zero, which a piece of the text doesn't have, hence the copy.
    const std::string written(text.substr(start, at - start));
    v.number = std::strtod(written.c_str(), nullptr);
    // strtod gives infinity for a value such as 1e999.
    if (!std::isfinite(v.number)) return fail("a number too large");
    // Only digits without sign, fraction or exponent count as whole, so 1.0 and -0 don't. Past
    // 2^64 - 1 strtoull sets errno, `whole` stays false and only `number` is of use. errno is
    // cleared first because success doesn't reset it.
    if (integerEnd == at && text[start] != '-') {
      errno = 0;
      const unsigned long long n = std::strtoull(written.c_str(), nullptr, 10);
      v.whole = errno == 0;
      v.integer = n;
    }
    return true;
  }
};

}  // namespace

const char *readJson(std::string_view text, JsonValue &into, std::size_t &at, const JsonShape *shape) {
  Reader r{text};
  r.shaped = shape != nullptr;
  // Clears what an earlier read left. After a failure `into` holds whatever was read up to the
  // fault, so the result must be checked before it is used.
  into = JsonValue{};
  if (r.value(&into, 0, shape)) {
    r.space();
    if (r.more()) r.fail("more after the document");
  }
  at = r.at;
  return r.error;
}
