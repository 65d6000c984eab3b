// Fuzzes the check as a unit, without a thread of its own or a file per
// input where none is needed: a run described compactly by the input (so
// that runs of several blocks, SYNC100 times that go back, and more than
// KeptPlaces findings of one kind are a few bytes away) is checked in one
// pass as a stream, then by 1 and by N threads over the same bytes, and
// the text, JSON and HTML reports of the three must be the same to the byte.
//
// The input: a flags byte, the first and last block of a range, the length
// of a path taken from the input (escaped into every report), then blocks:
//   [length choice] [item count] [repeat] items (8 bytes each, H then L)
// and at the end a byte for the size of a partial block.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/block_format.h"
#include "io/block_source.h"
#include "capture.h"
#include "check/check.h"
#include "report/report_html.h"
#include "report/report_json.h"
#include "report/report_text.h"

namespace {

// Megabytes each, made once.
RunCheck &Check = *new RunCheck;
CheckFacts &Facts = *new CheckFacts;

struct Reader {
  const std::uint8_t *p, *end;
  std::uint8_t byte() { return p < end ? *p++ : 0; }
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return w;
  }
};

/// The run the input describes, at most MaxBlocks blocks.
constexpr int MaxBlocks = 6;
std::string runFrom(Reader &in) {
  std::string run;
  for (int b = 0; b < MaxBlocks && in.p + 3 <= in.end; ++b) {
    std::uint32_t words[BlockWords] = {};
    const std::uint8_t lengthChoice = in.byte();
    const std::size_t count = in.byte() % 16 + 1;
    const std::size_t repeat = in.byte() % 4 == 0 ? 1100 / count + 1 : 1;  // often past KeptPlaces
    DataItem items[16];
    for (std::size_t i = 0; i < count; ++i) items[i] = {in.word(), in.word()};
    const std::size_t capacity = PayloadCapacity / sizeof(DataItem);
    const std::size_t walked = std::min(count * repeat, capacity);
    for (std::size_t i = 0; i < walked; ++i) {
      words[PayloadOffset / 4 + 2 * i] = items[i % count].H;
      words[PayloadOffset / 4 + 2 * i + 1] = items[i % count].L;
    }
    // The length word: the items', or odd ones, negative ones and ones past the block.
    const std::int32_t exact = static_cast<std::int32_t>(walked * sizeof(DataItem));
    const std::int32_t lengths[] = {exact, exact, exact, exact - 4, exact + 3, -8, 65536, INT32_MIN};
    words[DataLengthOffset / 4] = static_cast<std::uint32_t>(lengths[lengthChoice % 8]);
    run.append(reinterpret_cast<const char *>(words), BlockSize);
  }
  run.append(in.byte() % 3 == 0 ? in.byte() : 0, '\x01');
  return run;
}

struct Reports {
  std::string text, json, page;
};

Reports reportsOf(CheckFacts &facts) {
  Reports r;
  r.text = captureListing([&] { writeTextReport(facts); });
  r.json = captureListing([&] { writeJsonReport(facts); });
  char *page = nullptr;
  std::size_t length = 0;
  std::FILE *stream = open_memstream(&page, &length);
  if (stream == nullptr) std::abort();
  writeHtmlReport(facts, stream);
  std::fclose(stream);
  r.page.assign(page, length);
  std::free(page);
  return r;
}

/// The check of blocks `range` of the run in `fd`, a file of known size, by `threads` threads.
Reports checkFileOf(int fd, BlockRange range, bool blocksGiven, const char *path, unsigned threads) {
  BlockSource source;
  if (source.adopt(fdopen(dup(fd), "r"), path) != 0) std::abort();
  if (Check.checkFile(source, range, blocksGiven, threads) != 0) std::abort();
  Facts = Check.facts();
  return reportsOf(Facts);
}

/// The same blocks read in order through a stream, as a pipe is, told the size as a file is.
Reports checkStreamOf(const std::string &run, BlockRange range, bool blocksGiven, const char *path) {
  // fmemopen refuses an empty buffer: an empty run is an empty stream.
  std::FILE *stream = run.empty() ? std::fopen("/dev/null", "r") : fmemopen(const_cast<char *>(run.data()), run.size(), "r");
  BlockSource source;
  if (stream == nullptr || source.adopt(stream, path) != 0) std::abort();
  const CheckEnd end = Check.checkStream(source, range, blocksGiven);
  if (end.readError != 0) std::abort();
  Facts = Check.facts();
  // So that the reports can be compared: the size as a file's.
  Facts.sizeKnown = true;
  Facts.size = run.size();
  return reportsOf(Facts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Reader in{data, data + size};
  const std::uint8_t flags = in.byte();
  BlockRange range;
  const bool blocksGiven = flags & 1;
  const std::int64_t first = in.byte() % (MaxBlocks + 2) + 1, span = in.byte() % (MaxBlocks + 2);
  if (blocksGiven) range = {first, flags & 2 ? INT64_MAX : first + span};
  std::string path = "run.dat";
  if (flags & 4) {
    const std::size_t length = std::min<std::size_t>(in.byte() % 24 + 1, static_cast<std::size_t>(in.end - in.p));
    path.assign(reinterpret_cast<const char *>(in.p), length);
    in.p += length;
    path.erase(std::find(path.begin(), path.end(), '\0'), path.end());
  }
  const unsigned threads[] = {2, 3, 5, 16};
  const std::string run = runFrom(in);

  const int fd = memfd_create("run", 0);
  if (fd < 0) std::abort();
  if (!run.empty() && write(fd, run.data(), run.size()) != static_cast<ssize_t>(run.size())) std::abort();
  const Reports one = checkFileOf(fd, range, blocksGiven, path.c_str(), 1);
  const Reports many = checkFileOf(fd, range, blocksGiven, path.c_str(), threads[(flags >> 3) % 4]);
  close(fd);
  const Reports stream = checkStreamOf(run, range, blocksGiven, path.c_str());
  for (const Reports *other : {&many, &stream})
    if (other->text != one.text || other->json != one.json || other->page != one.page) std::abort();
  return 0;
}
