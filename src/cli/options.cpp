#include "cli/options.h"

#include <cstdint>
#include <cstdio>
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

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// A whole number from 1 to `max`, all digits, with commas between them as
/// the report groups thousands ("12,345"); 0 if it is not one.
static std::uint64_t positive(const char *text, std::uint64_t max) {
  if (*text == '\0') return 0;
  std::uint64_t value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ',' && p != text && isDigit(p[-1]) && isDigit(p[1])) continue;
    if (!isDigit(*p)) return 0;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

const char *parseRange(const char *text, BlockRange &range) {
  static const char Shape[] = "a range of blocks is N, N-M or N-, numbered from 1";
  const char *dash = std::strchr(text, '-');
  char first[40];
  const std::size_t firstLength = dash != nullptr ? static_cast<std::size_t>(dash - text) : std::strlen(text);
  if (firstLength == 0 || firstLength >= sizeof first) return Shape;
  std::memcpy(first, text, firstLength);
  first[firstLength] = '\0';
  const std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  // Why `number` is no block number: not digits (with commas between
  // them), all zeros, or too large.
  auto whyNot = [](const char *number) {
    for (const char *p = number; *p != '\0'; ++p)
      if (!isDigit(*p) && !(*p == ',' && p != number && isDigit(p[-1]) && isDigit(p[1]))) return Shape;
    return std::strspn(number, "0,") == std::strlen(number) ? "blocks are numbered from 1"
                                                              : "no block number is past 9,223,372,036,854,775,807";
  };
  range.first = static_cast<std::int64_t>(positive(first, max));
  range.last = INT64_MAX;
  if (range.first == 0) return whyNot(first);
  if (dash == nullptr) {
    range.last = range.first;
  } else if (dash[1] != '\0') {
    range.last = static_cast<std::int64_t>(positive(dash + 1, max));
    if (range.last == 0) return whyNot(dash + 1);
  }
  return range.first <= range.last ? nullptr : "the range ends before it starts";
}

bool parseOptions(int argc, char **argv, Options &options, OptionError &error) {
  options = Options{};
  error = OptionError{};
  bool compressionGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (argument[0] == '-' && argument[1] == '-') {
      const int at = i;
      auto fail = [&](const char *reason) {
        // "--blocks 0" is shown as the user wrote it: two words.
        if (i != at)
          std::snprintf(error.text, sizeof error.text, "%s %s", argv[at], argv[i]);
        else
          std::snprintf(error.text, sizeof error.text, "%s", argument);
        error.reason = reason;
        return false;
      };
      const char *value = nullptr;
      if (is(argument, "--check")) {
        options.check = true;
      } else if (is(argument, "--progress")) {
        options.progress = ProgressChoice::On;
      } else if (is(argument, "--no-progress")) {
        options.progress = ProgressChoice::Off;
      } else if (is(argument, "--no-checksums")) {
        options.checksums = false;
      } else if (is(argument, "--follow")) {
        options.follow = true;
      } else if (is(argument, "--json")) {
        options.json = true;
      } else if ((value = valueOf("--html", argc, argv, i)) != nullptr) {
        if (*value == '\0') return fail("the page needs a file name");
        options.html = value;
      } else if ((value = valueOf("--hdf5", argc, argv, i)) != nullptr) {
        if (*value == '\0') return fail("the HDF5 file needs a name");
        options.hdf5 = value;
      } else if ((value = valueOf("--hdf5-compression", argc, argv, i)) != nullptr) {
        if (value[0] < '0' || value[0] > '9' || value[1] != '\0')
          return fail("the compression is a deflate level from 0 (none) to 9");
        options.compression = static_cast<unsigned>(value[0] - '0');
        compressionGiven = true;
      } else if (is(argument, "--help")) {
        options.help = true;
      } else if (is(argument, "--version")) {
        options.version = true;
      } else if ((value = valueOf("--blocks", argc, argv, i)) != nullptr) {
        if (const char *reason = parseRange(value, options.blocks)) return fail(reason);
        options.blocksGiven = true;
      } else if ((value = valueOf("--threads", argc, argv, i)) != nullptr) {
        options.threads = static_cast<unsigned>(positive(value, MaxThreads));
        if (options.threads == 0) return fail("the number of threads is a whole number from 1 to 1024");
      } else if (is(argument, "--html") || is(argument, "--blocks") || is(argument, "--threads") ||
                 is(argument, "--hdf5") || is(argument, "--hdf5-compression")) {
        return fail("needs a value");
      } else {
        return fail("unknown option");
      }
      continue;
    }
    // "-f" or "/f", with anything after the f, takes the next argument whole.
    const bool fileOption = (argument[0] == '-' || argument[0] == '/') && argument[1] == 'f';
    if (!fileOption || i + 1 >= argc) return false;
    options.path = argv[++i];
  }
  // The report's forms are the check's: without it they mean nothing.
  if (!options.check && options.json) {
    std::snprintf(error.text, sizeof error.text, "--json");
    error.reason = "only with --check";
    return false;
  }
  if (!options.check && options.html != nullptr) {
    std::snprintf(error.text, sizeof error.text, "--html");
    error.reason = "only with --check";
    return false;
  }
  // Only the check and the export read every byte: elsewhere there are none to turn off.
  if (!options.check && options.hdf5 == nullptr && !options.checksums) {
    std::snprintf(error.text, sizeof error.text, "--no-checksums");
    error.reason = "only with --check or --hdf5";
    return false;
  }
  // A level for an HDF5 file that is not written would be lost without a word.
  if (options.hdf5 == nullptr && compressionGiven) {
    std::snprintf(error.text, sizeof error.text, "--hdf5-compression");
    error.reason = "only with --hdf5";
    return false;
  }
  return true;
}
