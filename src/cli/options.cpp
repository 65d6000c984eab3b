#include "cli/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

/// True if `argument` is the long option `name`.
static bool is(const char *argument, const char *name) { return std::strcmp(argument, name) == 0; }

const char *parseEvery(const char *text, double &seconds) {
  static const char Shape[] = "the interval is a decimal number of seconds from 0.2 to 3600";
  // Digits, then at most one point with digits after it: no sign, exponent,
  // "inf" or hex, which strtod would take.
  const std::size_t whole = std::strspn(text, "0123456789");
  const char *rest = text + whole;
  if (*rest == '.') {
    const std::size_t fraction = std::strspn(rest + 1, "0123456789");
    if (fraction == 0) return Shape;
    rest += 1 + fraction;
  }
  if (whole == 0 || *rest != '\0' || whole > 8) return Shape;
  seconds = std::strtod(text, nullptr);
  if (seconds < MinEvery) return "the interval is at least 0.2 seconds";
  if (seconds > MaxEvery) return "the interval is at most 3600 seconds (an hour)";
  return nullptr;
}

// The long options that take a value, as "--name=VALUE" or "--name VALUE":
// each takes its value into the options, and gives nullptr or why the value
// is malformed.
struct ValueOption {
  const char *name;
  const char *(*take)(const char *value, Options &options);
};

static constexpr ValueOption ValueOptions[] = {
    {"--html",
     [](const char *value, Options &options) -> const char * {
       if (*value == '\0') return "the page needs a file name";
       options.html = value;
       return nullptr;
     }},
    {"--hdf5",
     [](const char *value, Options &options) -> const char * {
       if (*value == '\0') return "the HDF5 file needs a name";
       options.hdf5 = value;
       return nullptr;
     }},
    {"--hdf5-compression",
     [](const char *value, Options &options) -> const char * {
       if (value[0] < '0' || value[0] > '9' || value[1] != '\0')
         return "the compression is a deflate level from 0 (none) to 9";
       options.compression = static_cast<unsigned>(value[0] - '0');
       options.compressionGiven = true;
       return nullptr;
     }},
    {"--blocks",
     [](const char *value, Options &options) -> const char * {
       if (const char *reason = parseRange(value, options.blocks)) return reason;
       options.blocksGiven = true;
       return nullptr;
     }},
    {"--threads",
     [](const char *value, Options &options) -> const char * {
       options.threads = static_cast<unsigned>(positiveNumber(value, MaxThreads));
       return options.threads == 0 ? "the number of threads is a whole number from 1 to 1024" : nullptr;
     }},
    {"--every", [](const char *value, Options &options) { return parseEvery(value, options.every); }},
    {"--tick",
     [](const char *value, Options &options) -> const char * {
       options.tick = positiveNumber(value, MaxTick);
       options.tickGiven = true;
       return options.tick == 0 ? "the tick is a whole number of nanoseconds from 1 to 1,000,000,000" : nullptr;
     }},
    {"--timeout",
     [](const char *value, Options &options) -> const char * {
       options.timeout = static_cast<unsigned>(positiveNumber(value, MaxTimeout));
       return options.timeout == 0 ? "the timeout is a whole number of seconds from 1 to 3600" : nullptr;
     }},
    {"--reference",
     [](const char *value, Options &options) -> const char * {
       if (*value == '\0') return "the reference needs a file name";
       options.reference = value;
       return nullptr;
     }},
};

/// The option of ValueOptions that `argument` is ("--name" or
/// "--name=..."), or nullptr.
static const ValueOption *valueOption(const char *argument) {
  for (const ValueOption &option : ValueOptions) {
    const std::size_t length = std::strlen(option.name);
    if (std::strncmp(argument, option.name, length) == 0 && (argument[length] == '=' || argument[length] == '\0'))
      return &option;
  }
  return nullptr;
}

bool parseOptions(int argc, char **argv, Options &options, OptionError &error) {
  options = Options{};
  error = OptionError{};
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
      } else if (is(argument, "--modules")) {
        options.modules = true;
      } else if (is(argument, "--help")) {
        options.help = true;
      } else if (is(argument, "--version")) {
        options.version = true;
      } else if (const ValueOption *option = valueOption(argument)) {
        const char *equals = argument + std::strlen(option->name);
        if (*equals == '\0' && i + 1 >= argc) return fail("needs a value");
        const char *value = *equals == '=' ? equals + 1 : argv[++i];
        if (const char *reason = option->take(value, options)) return fail(reason);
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
  const std::pair<bool, const char *> checkOnly[] = {{options.json, "--json"},
                                                     {options.modules, "--modules"},
                                                     {options.html != nullptr, "--html"},
                                                     {options.every != 0, "--every"},
                                                     {options.tickGiven, "--tick"},
                                                     {options.reference != nullptr, "--reference"}};
  for (const auto &[given, name] : checkOnly) {
    if (options.check || !given) continue;
    std::snprintf(error.text, sizeof error.text, "%s", name);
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
  if (options.hdf5 == nullptr && options.compressionGiven) {
    std::snprintf(error.text, sizeof error.text, "--hdf5-compression");
    error.reason = "only with --hdf5";
    return false;
  }
  return true;
}
