// The check: one pass over every whole block of a range that counts what the
// walk finds and notes where the file is damaged, into one CheckFacts that
// the report writers only read. A check is an object its caller holds: two
// can run at once, and another thread can ask a running one what it knows
// so far. A regular file can be checked by several threads, each over its
// own chunks of blocks; what they find is merged in block order, so the
// facts are the same however many threads ran.
#pragma once

#include <cstdint>

#include "check/check_facts.h"
#include "format/block_format.h"
#include "io/block_source.h"
#include "io/follow.h"

// The most threads a check is asked for (--threads, threads=).
inline constexpr unsigned MaxThreads = 1024;

/// How many threads are worth it for `blocks` blocks on this machine.
unsigned checkThreadsFor(std::int64_t blocks);

struct CheckEnd {
  int readError = 0;                        // the errno of a failed read: the facts are not complete
  bool stopped = false;                     // the other use of the blocks ended the pass: nor are they
  FollowWait followEnd = FollowWait::Grew;  // following: what ended it
};

struct CheckState;
class CheckThreads;

class RunCheck {
 public:
  /// Takes the megabytes of its facts and tables from the system, as pages
  /// mapped only as they are first written; throws std::bad_alloc if it cannot.
  RunCheck();
  RunCheck(const RunCheck &) = delete;
  RunCheck &operator=(const RunCheck &) = delete;
  ~RunCheck();

  /// Checks the blocks of `range` of the regular file `source`, of the size
  /// it had when opened, with `threads` threads (0: as many as help),
  /// reading them by position. `progress`, if given, is called now and then
  /// with the blocks checked so far. Returns 0, with the facts complete, or
  /// the errno of a failed read, or ShrankWhileRead.
  int checkFile(const BlockSource &source, BlockRange range, bool blocksGiven, unsigned threads,
                void (*progress)(std::uint64_t blocksDone) = nullptr);

  /// Checks the blocks of `range` read in order from `source`, following it
  /// if it is followed. Of a regular file the facts give the file's size,
  /// else the bytes read. `passOn`, if given, is handed each block
  /// after the check: the same single pass serves another use (the HDF5
  /// export). Without it, the calling thread reads while up to `threads`
  /// threads (0: as many as help) check what it has read.
  CheckEnd checkStream(BlockSource &source, BlockRange range, bool blocksGiven, const BlockTaker *passOn = nullptr,
                       unsigned threads = 0);

  /// The check fed by hand, one block at a time in order, on one thread:
  /// started for the file `path` (kept, not copied) from block `firstBlock`,
  /// with `expectedBlocks` expected (0 if unknown), of a range (`blocksGiven`)
  /// or not, of a file whose size is known (`sizeKnown`) or not ...
  void start(const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks, bool blocksGiven,
             bool sizeKnown);
  /// ... handed each whole block, numbered from firstBlock on; always true ...
  bool takeBlock(const std::uint32_t *block, std::int64_t number);
  /// ... and finished: the blocks handed over, then `partialBytes` of a
  /// partial final block, at `partial` where there are any (nullptr there:
  /// not given, and the facts have no checksums of the file); `size` is the
  /// file's, or the bytes read.
  void finish(std::uint64_t partialBytes, std::uint64_t size, const void *partial = nullptr);

  /// The checks from here on take their threads from `threads`, which the
  /// caller keeps until they are done, so that checks one after another
  /// start them once; nullptr (as at first): each check starts its own and
  /// ends them before it returns.
  void lendThreads(CheckThreads *threads);

  /// Whether the checks from here on compute the file's checksums: they do
  /// unless told not to.
  void computeChecksums(bool on);

  /// Whether the checks from now on keep each module's ADC items over the
  /// latest stretch of run time (the facts' window, for the live view's
  /// alarms), its bins as long in run time where a SYNC100 step is `tick`
  /// ns; off by default. The items are taken from the counters the check
  /// keeps anyway, at a bin's change and a chunk's end: a few percent.
  void keepWindows(bool keep, std::uint64_t tick = 10);
  /// Notes in the finished check's facts what the run's storage keeps of it.
  void noteStorage(const StorageChecksums &storage);

  /// The facts of the finished check.
  const CheckFacts &facts() const;

  /// Puts into `into`, from any thread at any moment, the facts as of the
  /// blocks merged so far in order: the same, whatever the threads, as the
  /// finished facts of a check of those into.blocks blocks alone, but for a
  /// partial block and the size, which only the end decides; a regular
  /// file's check keeps the slices' width that its whole size gave. Before
  /// the check starts, no block; once it is finished, its facts.
  void snapshot(CheckFacts &into);

 private:
  CheckState *state_;
  CheckThreads *threads_ = nullptr;
};
