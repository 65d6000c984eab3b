#include "options.h"

#include <cstring>

/// True if `argument` is the long option `name`.
static bool is(const char *argument, const char *name) { return std::strcmp(argument, name) == 0; }

bool parseOptions(int argc, char **argv, Options &options) {
  options = Options{};
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (argument[0] == '-' && argument[1] == '-') {
      if (is(argument, "--check"))
        options.check = true;
      else if (is(argument, "--progress"))
        options.progress = ProgressChoice::On;
      else if (is(argument, "--no-progress"))
        options.progress = ProgressChoice::Off;
      else
        return false;
      continue;
    }
    // "-f" or "/f", with anything after the f, takes the next argument whole.
    const bool fileOption = (argument[0] == '-' || argument[0] == '/') && argument[1] == 'f';
    if (!fileOption || i + 1 >= argc) return false;
    options.path = argv[++i];
  }
  return true;
}
