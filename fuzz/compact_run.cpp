/*
 * Expands a few input bytes into a whole run and the question put to its check. One Reader is
 * passed along, so the order of its calls is the input's format: flags, range, path if asked for,
 * blocks, partial block. Moving a call changes what existing inputs mean.
 */
#include "compact_run.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "format/block_format.h"

namespace {

struct Reader {
  const std::uint8_t *p, *end;
  // Past the end it gives zeros, so a short input still describes a run.
  std::uint8_t byte() { return p < end ? *p++ : 0; }
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return w;
  }
};

/// Writes the blocks `in` describes into `run`, which keeps its memory
/// from one input to the next: a fresh 384 KiB each time cost more than the checks.
void blocksFrom(Reader &in, std::string &run) {
  run.clear();
  run.reserve(CompactRunBlocks * BlockSize + 255);
  for (int b = 0; b < CompactRunBlocks && in.p + 3 <= in.end; ++b) {
    std::uint32_t words[BlockWords];
    std::memset(words, 0, PayloadOffset);
    const std::uint8_t lengthChoice = in.byte();
    const std::size_t count = in.byte() % 16 + 1;
    // With 3 items: 1100 / 3 + 1 = 367 repeats, 1101 items walked.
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
    // Three choices in eight are true. For two items, exact is 16, and choices 3 and 4 give 12 and
    // 19.
    const std::int32_t lengths[] = {exact, exact, exact, exact - 4, exact + 3, -8, 65536, INT32_MIN};
    words[DataLengthOffset / 4] = static_cast<std::uint32_t>(lengths[lengthChoice % 8]);
    // `words` starts uninitialised: without this, stack bytes would enter the run and one input
    // could give differing blocks.
    std::memset(words + PayloadOffset / 4 + 2 * walked, 0, PayloadCapacity - walked * sizeof(DataItem));
    run.append(reinterpret_cast<const char *>(words), BlockSize);
  }
  // At most 255 bytes, as reserved above; an exhausted input adds none.
  run.append(in.byte() % 3 == 0 ? in.byte() : 0, '\x01');
}

}  // namespace

void readCompactRun(const std::uint8_t *data, std::size_t size, CompactRun &run) {
  Reader in{data, data + size};
  run.flags = in.byte();
  run.asked = CheckAsked{};
  run.asked.blocksGiven = run.flags & 1;
  // Both bytes are taken even when no range is given. The first block may lie past the run's end.
  const std::int64_t first = in.byte() % (CompactRunBlocks + 2) + 1, span = in.byte() % (CompactRunBlocks + 2);
  if (run.asked.blocksGiven) run.asked.range = {first, run.flags & 2 ? INT64_MAX : first + span};
  run.path = "run.dat";
  if (run.flags & 4) {
    const std::size_t length = std::min<std::size_t>(in.byte() % 24 + 1, static_cast<std::size_t>(in.end - in.p));
    run.path.assign(reinterpret_cast<const char *>(in.p), length);
    in.p += length;
    run.path.erase(std::find(run.path.begin(), run.path.end(), '\0'), run.path.end());
  }
  // Points into `run.path`, so it is set after the path's last change.
  run.asked.path = run.path.c_str();
  blocksFrom(in, run.bytes);
}
