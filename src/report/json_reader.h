// A small strict reader of one JSON document (RFC 8259), for what the
// program reads back: its own report of an earlier run (--reference). It
// takes the whole grammar and nothing past it (no comments, no trailing
// commas, no NaN), so that a damaged file is refused rather than half read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonMember;

struct JsonValue {
  enum class Type { Null, Boolean, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  // A number written as a whole number from 0 to 2^64 - 1, exactly: a
  // double holds only 2^53, and timestamps go past it.
  bool whole = false;
  std::uint64_t integer = 0;
  std::string text;                                        // a string, as UTF-8
  std::vector<JsonValue> elements;                         // an array's (as its shape keeps them)
  bool cut = false;                                        // an array with more elements than its shape keeps
  std::vector<JsonMember> members;                         // an object's, in the document's order

  /// The member `key` of an object, or nullptr (also for anything else).
  const JsonValue *member(std::string_view key) const;
};

// A member of an object: a pair of a value's own type cannot be held in that
// value (std::pair asks for a complete type), a struct declared ahead can.
struct JsonMember {
  std::string first;  // the name
  JsonValue second;
};

// What of a document to keep, where the rest is only checked as JSON and
// dropped: the reader's memory then follows what is kept, not the text.
// Of an object, the members named, each as its shape says; of an array, at
// most `most` elements, each as `element` says (nullptr: none), and `cut`
// set where there were more. A string, a number or a literal is kept whole;
// an object or an array where the shape is nullptr, only as its type.
struct JsonShapeMember;
struct JsonShape {
  const JsonShapeMember *members = nullptr;
  std::size_t memberCount = 0;
  const JsonShape *element = nullptr;
  std::size_t most = 0;
};
struct JsonShapeMember {
  std::string_view name;
  const JsonShape *shape;
};

// Arrays and objects nest this deep at the most: deeper is refused, not a
// stack overflow.
inline constexpr int JsonMaxDepth = 64;

/// Reads `text` as one whole JSON document into `into`, all of it or what
/// `shape` keeps; nullptr, or why it is not one, with the byte offset of the
/// fault in `at`. A name twice in one object is refused (in an object kept).
const char *readJson(std::string_view text, JsonValue &into, std::size_t &at, const JsonShape *shape = nullptr);
