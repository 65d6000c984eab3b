#include "check_adapter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check/check.h"
#include "check/check_threads.h"
#include "io/block_source.h"

namespace {

// One file for every input, mapped once and written in place: no file to
// make, nor its pages to find again, each time. It is as long as the run
// put last, which is what a check learns of its size.
struct RunFile {
  int fd = -1;
  char *bytes = nullptr;
  std::size_t room = 0;  // mapped
};

RunFile File;

// A stream that cannot seek, as a pipe is, handing over at most `piece`
// bytes a read.
struct PipeLike {
  const char *next, *end;
  std::size_t piece;
};

ssize_t readPipeLike(void *cookie, char *into, std::size_t size) {
  PipeLike &pipe = *static_cast<PipeLike *>(cookie);
  const std::size_t n = std::min({size, pipe.piece, static_cast<std::size_t>(pipe.end - pipe.next)});
  std::memcpy(into, pipe.next, n);
  pipe.next += n;
  return static_cast<ssize_t>(n);
}

CheckThreads Threads;
RunCheck *Checks[CheckWays];
// The pipe's source, kept so that its stream's block of a buffer is too:
// a new one each input was fresh pages each time, the freed ones held back
// by the address sanitizer.
BlockSource PipeSource;

/// The kept check `way`, made the first time.
RunCheck &checkOf(unsigned way) {
  if (Checks[way] == nullptr) {
    Checks[way] = new RunCheck;
    Checks[way]->keepWindows(true);  // the window too must be the same all ways
    Checks[way]->lendThreads(&Threads);
  }
  return *Checks[way];
}

}  // namespace

void putRunFile(const std::string &run) {
  RunFile &file = File;
  if (file.fd < 0) file.fd = memfd_create("run", 0);
  if (file.fd < 0) std::abort();
  if (ftruncate(file.fd, static_cast<off_t>(run.size())) != 0) std::abort();
  if (file.bytes == nullptr || run.size() > file.room) {
    if (file.bytes != nullptr) munmap(file.bytes, file.room);
    const std::size_t room = std::max<std::size_t>(run.size(), 1 << 20);
    void *at = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (at == MAP_FAILED) std::abort();
    file.bytes = static_cast<char *>(at);
    file.room = room;
  }
  std::memcpy(file.bytes, run.data(), run.size());
}

void interleaveFileThreads(const std::uint8_t *order, std::size_t size) { Threads.interleaveFileChecks(order, size); }

void renewCheck(unsigned way) {
  delete Checks[way];
  Checks[way] = nullptr;
}

const CheckFacts &checkRunFile(unsigned way, const CheckAsked &asked, unsigned threads) {
  BlockSource source;
  if (source.adopt(fdopen(dup(File.fd), "r"), asked.path) != 0) std::abort();
  RunCheck &check = checkOf(way);
  if (check.checkFile(source, asked.range, asked.blocksGiven, threads) != 0) std::abort();
  return check.facts();
}

const CheckFacts &checkFileBytes(unsigned way, const std::string &run, const CheckAsked &asked, unsigned threads) {
  putRunFile(run);
  return checkRunFile(way, asked, threads);
}

const CheckFacts &checkPipeBytes(unsigned way, const std::string &run, const CheckAsked &asked, unsigned threads,
                                 std::size_t piece) {
  PipeLike pipe{run.data(), run.data() + run.size(), piece != 0 ? piece : run.size()};
  std::FILE *stream = fopencookie(&pipe, "r", cookie_io_functions_t{readPipeLike, nullptr, nullptr, nullptr});
  if (stream == nullptr || PipeSource.adopt(stream, asked.path) != 0) std::abort();
  RunCheck &check = checkOf(way);
  const CheckEnd end = check.checkStream(PipeSource, asked.range, asked.blocksGiven, nullptr, threads);
  // Closed now: the stream reads from `pipe`, on this stack.
  PipeSource.closeRun();
  if (end.readError != 0 || end.stopped) std::abort();
  return check.facts();
}
