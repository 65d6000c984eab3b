// Fuzzes the check of an arbitrary byte string read as a data file: one
// thread, then three over the same file, whose text reports, JSON reports
// and pages must each be the same to the byte. Anything read outside a
// block or a table, any crash or undefined behaviour ends the run too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_reader.h"
#include "capture.h"

/// The report and status of `oxelcheck --check OPTIONS... -f path`, run in-process.
static std::string report(const std::string &path, std::vector<std::string> options, int &status) {
  options.insert(options.begin(), {"oxelcheck", "--check"});
  options.insert(options.end(), {"-f", path});
  std::vector<char *> argv;
  for (std::string &o : options) argv.push_back(o.data());
  argv.push_back(nullptr);
  return captureListing([&] { status = runOxelcheck(static_cast<int>(options.size()), argv.data()); });
}

/// The bytes of the file `path`.
static std::string fileBytes(const std::string &path) {
  std::string bytes;
  if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

/// A directory for the pages, made once.
static const std::string &pageDirectory() {
  static const std::string directory = [] {
    char name[] = "/tmp/check_fuzzer.XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return directory;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const int input = memfd_create("run", 0);
  if (input < 0) std::abort();
  if (size > 0 && write(input, data, size) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(input);
  const std::string onePage = pageDirectory() + "/one.html", threePage = pageDirectory() + "/three.html";

  int onePass = -1, threaded = -1, oneJson = -1, threeJson = -1;
  const std::string one = report(path, {"--threads=1", "--html=" + onePage}, onePass);
  const std::string three = report(path, {"--threads=3", "--html=" + threePage}, threaded);
  const std::string json = report(path, {"--threads=1", "--json"}, oneJson);
  const std::string jsonThree = report(path, {"--threads=3", "--json"}, threeJson);
  close(input);
  if (one != three || onePass != threaded || (onePass != 0 && onePass != 2)) std::abort();
  if (json != jsonThree || oneJson != onePass || threeJson != onePass) std::abort();
  if (fileBytes(onePage) != fileBytes(threePage)) std::abort();
  return 0;
}
