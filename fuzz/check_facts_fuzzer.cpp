// Fuzzes the check's facts: a run that the input describes compactly (see
// compact_run.h) is checked as a file by 1 thread and by N threads, each
// reading its blocks with pread, and as a pipe read in order; the three
// must find the same facts, compared field by field. No report is written
// (report_fuzzer.cpp fuzzes those), so that an input costs little more than
// its checks.
//
// Flags bits 3-4 choose N, bits 5-6 the walkers beside the pipe's reader
// (1: the pipe is checked by its reading thread alone), bit 7 a pipe that
// hands over odd pieces. The N threads' shares of the file are run by the
// fuzzer's thread, a chunk at a time, in an order that the input's bytes
// choose: which share takes the next chunk and when each checks the one it
// took, so that the chunks fall to the parts, and are done and merged, as
// threads could have done them; on threads they all but never did, the one
// lent waking after the caller had taken every chunk. Checks on real
// threads are the tests'. The pipe's walkers are threads, started once
// and lent to every check; still, a thread handed a share costs more than
// the rest of an input's checks: the pipe is mostly read alone.
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check/same_facts.h"
#include "check_adapter.h"
#include "compact_run.h"

namespace {

// The kept check of each way.
enum : unsigned { ByOne, ByMany, ByPipe };
static_assert(ByPipe < CheckWays);

/// Aborts, naming the two ways and the field, unless `a` and `b` are the
/// same facts (`sizes` false: but for their sizes).
void expectSame(const CheckFacts &a, const CheckFacts &b, const char *ways, bool sizes = true) {
  std::string difference;
  if (sizes ? sameFacts(a, b, &difference) : sameFactsButSize(a, b, &difference)) return;
  std::fprintf(stderr, "check_facts_fuzzer: %s differ at %s\n", ways, difference.c_str());
  std::abort();
}

/// Aborts, naming the way and the module, unless every module that the
/// facts do not note as written is all zero, as expectSame takes them.
void expectUnwrittenZero(const CheckFacts &facts, const char *way) {
  std::string module;
  if (unwrittenModulesZero(facts, &module)) return;
  std::fprintf(stderr, "check_facts_fuzzer: %s wrote %s\n", way, module.c_str());
  std::abort();
}

/// The bytes a pass in order reads of `run` for `range`: up to the range's
/// end, or the run's.
std::uint64_t bytesRead(const std::string &run, BlockRange range) {
  const auto wholeBlocks = static_cast<std::int64_t>(run.size() / BlockSize);
  return range.last > wholeBlocks ? run.size() : blockOffset(range.last + 1);
}

}  // namespace

// The checks' threads need little stack: a small one is quicker to start
// under the sanitizers, which clear its shadow.
//
// The process keeps to the core it starts on, and so do the threads it
// starts: a share handed to a thread asleep on another core waited for
// that core to wake (45 to 135 us a round trip) and cost more than the rest
// of an input's checks.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pthread_attr_t small;
  if (pthread_attr_init(&small) != 0 || pthread_attr_setstacksize(&small, 256 * 1024) != 0 ||
      pthread_setattr_default_np(&small) != 0)
    std::abort();
  cpu_set_t here;
  CPU_ZERO(&here);
  const int cpu = sched_getcpu();
  if (cpu < 0) std::abort();
  CPU_SET(cpu, &here);
  if (sched_setaffinity(0, sizeof here, &here) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static CompactRun run;
  readCompactRun(data, size, run);
  // The three checks are used again and again, and would keep alike what
  // a check failed to clear: one in 256 inputs is checked by a new one
  // (whose fresh pages and tables cost some four inputs).
  static unsigned inputs = 0;
  if (inputs++ % 256 == 0) renewCheck(ByOne);
  const unsigned threads[] = {2, 2, 2, 3};
  const unsigned walkers[] = {1, 1, 1, 2};
  putRunFile(run.bytes);
  const CheckFacts &byOne = checkRunFile(ByOne, run.asked, 1);
  static const std::uint8_t inOrder = 0;
  interleaveFileThreads(size != 0 ? data : &inOrder, size != 0 ? size : 1);
  const CheckFacts &byMany = checkRunFile(ByMany, run.asked, threads[(run.flags >> 3) % 4]);
  interleaveFileThreads(nullptr, 0);
  const CheckFacts &byPipe =
      checkPipeBytes(ByPipe, run.bytes, run.asked, walkers[(run.flags >> 5) % 4], run.flags & 128 ? 4093 : 0);
  expectSame(byOne, byMany, "1 thread and N threads");

  // A file's facts give its size; a pipe's, whose size is not known, the
  // bytes read. All else is the same.
  if (!byOne.sizeKnown || byOne.size != run.bytes.size()) {
    std::fprintf(stderr, "check_facts_fuzzer: the file's facts give %llu bytes, %s, of %zu\n",
                 static_cast<unsigned long long>(byOne.size), byOne.sizeKnown ? "known" : "not known",
                 run.bytes.size());
    std::abort();
  }
  if (byPipe.sizeKnown || byPipe.size != bytesRead(run.bytes, run.asked.range)) {
    std::fprintf(stderr, "check_facts_fuzzer: the pipe's facts give %llu bytes read, %s\n",
                 static_cast<unsigned long long>(byPipe.size), byPipe.sizeKnown ? "its size known" : "not known");
    std::abort();
  }
  expectSame(byOne, byPipe, "a file and a pipe", false);

  // The comparisons read only the modules a check noted as written; that
  // the others are zero is checked now and then: a module written and not
  // noted would stay so.
  if (inputs % 64 == 1) {
    expectUnwrittenZero(byOne, "1 thread");
    expectUnwrittenZero(byMany, "N threads");
    expectUnwrittenZero(byPipe, "a pipe");
  }
  return 0;
}

