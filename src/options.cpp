#include "options.h"

#include <cstdint>
#include <cstring>

/// True if `argument` is the long option `name`.
static bool is(const char *argument, const char *name) { return std::strcmp(argument, name) == 0; }

/// The value of "--name=VALUE" or of "--name VALUE", advancing `i` past it;
/// nullptr if `argument` is not that option or the value is missing.
static const char *valueOf(const char *name, int argc, char **argv, int &i) {
  const std::size_t length = std::strlen(name);
  const char *argument = argv[i];
  if (std::strncmp(argument, name, length) != 0) return nullptr;
  if (argument[length] == '=') return argument + length + 1;
  if (argument[length] != '\0' || i + 1 >= argc) return nullptr;
  return argv[++i];
}

/// A whole number from 1 to `max`, all digits; 0 if it is not one.
static std::uint64_t positive(const char *text, std::uint64_t max) {
  if (*text == '\0') return 0;
  std::uint64_t value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

/// "N", "N-M" or "N-" with 1 <= N <= M, into `range`; false if malformed.
static bool parseRange(const char *text, BlockRange &range) {
  const char *dash = std::strchr(text, '-');
  char first[24];
  const std::size_t firstLength = dash != nullptr ? static_cast<std::size_t>(dash - text) : std::strlen(text);
  if (firstLength == 0 || firstLength >= sizeof first) return false;
  std::memcpy(first, text, firstLength);
  first[firstLength] = '\0';
  const std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  range.first = static_cast<std::int64_t>(positive(first, max));
  range.last = INT64_MAX;
  if (range.first == 0) return false;
  if (dash == nullptr) {
    range.last = range.first;
  } else if (dash[1] != '\0') {
    range.last = static_cast<std::int64_t>(positive(dash + 1, max));
    if (range.last == 0) return false;
  }
  return range.first <= range.last;
}

bool parseOptions(int argc, char **argv, Options &options) {
  options = Options{};
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (argument[0] == '-' && argument[1] == '-') {
      const char *value = nullptr;
      if (is(argument, "--check")) {
        options.check = true;
      } else if (is(argument, "--progress")) {
        options.progress = ProgressChoice::On;
      } else if (is(argument, "--no-progress")) {
        options.progress = ProgressChoice::Off;
      } else if (is(argument, "--follow")) {
        options.follow = true;
      } else if (is(argument, "--json")) {
        options.json = true;
      } else if ((value = valueOf("--html", argc, argv, i)) != nullptr) {
        if (*value == '\0') return false;
        options.html = value;
      } else if (is(argument, "--help")) {
        options.help = true;
      } else if (is(argument, "--version")) {
        options.version = true;
      } else if ((value = valueOf("--blocks", argc, argv, i)) != nullptr) {
        if (!parseRange(value, options.blocks)) return false;
        options.rangeGiven = true;
      } else if ((value = valueOf("--threads", argc, argv, i)) != nullptr) {
        options.threads = static_cast<unsigned>(positive(value, MaxThreads));
        if (options.threads == 0) return false;
      } else {
        return false;
      }
      continue;
    }
    // "-f" or "/f", with anything after the f, takes the next argument whole.
    const bool fileOption = (argument[0] == '-' || argument[0] == '/') && argument[1] == 'f';
    if (!fileOption || i + 1 >= argc) return false;
    options.path = argv[++i];
  }
  // The report's forms are the check's: without it they mean nothing.
  return options.check || (!options.json && options.html == nullptr);
}
