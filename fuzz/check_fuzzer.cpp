// Fuzzes the check of an arbitrary byte string read as a data file: one
// pass, then three threads over the same file, whose reports must be the
// same to the byte; then the JSON and HTML reports of it. Anything read
// outside a block or a table, any crash or undefined behaviour ends the run
// too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "block_reader.h"
#include "capture.h"

/// The report and status of `oxelcheck --check FORM -f path`, run in-process.
static std::string report(const std::string &path, const char *form, int &status) {
  std::string argv0 = "oxelcheck", check = "--check", option = "-f", file = path, how = form;
  char *argv[] = {argv0.data(), check.data(), how.data(), option.data(), file.data(), nullptr};
  return captureListing([&] { status = runOxelcheck(5, argv); });
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const int input = memfd_create("run", 0);
  if (input < 0) std::abort();
  if (size > 0 && write(input, data, size) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(input);

  int onePass = -1, threaded = -1, json = -1, html = -1;
  const std::string one = report(path, "--threads=1", onePass);
  const std::string three = report(path, "--threads=3", threaded);
  // The other forms of the report only need to be written without fault.
  report(path, "--json", json);
  report(path, "--html=/dev/null", html);
  close(input);
  if (one != three || onePass != threaded || (onePass != 0 && onePass != 2)) std::abort();
  if (json != onePass || html != onePass) std::abort();
  return 0;
}
