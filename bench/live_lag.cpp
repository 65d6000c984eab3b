// How far the live page of a followed run lags the run. A writer appends the
// blocks of SOURCE to RUN at a paced rate while `oxelcheck --check --follow
// --every=EVERY --html=PAGE --json` follows RUN; every few milliseconds the
// page's `oxelcheck-blocks` meta is read, and its blocks are dated by when
// the writer had appended them. The page's lag at a moment is how long ago
// the run held what the page shows; its largest is just before a new page.
//   live_lag OXELCHECK SOURCE RUN PAGE MB_PER_SECOND SECONDS EVERY [ARG...]
// prints the largest and the median lag, in seconds and in intervals, and
// the check's peak resident memory; further ARGs go to the check.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BlockBytes = 65536;  // a run's block
// The page is read this often: the lag is known to within it.
constexpr long SampleNanoseconds = 5'000'000;

double monotonic() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sleepUntil(double at) {
  timespec t;
  t.tv_sec = static_cast<time_t>(at);
  t.tv_nsec = static_cast<long>((at - static_cast<double>(t.tv_sec)) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

/// The blocks the page at `path` shows, or -1 where there is no page yet.
long pageBlocks(const char *path) {
  static const char Meta[] = "<meta name=\"oxelcheck-blocks\" content=\"";
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  char head[4096];
  const ssize_t n = read(fd, head, sizeof head - 1);
  close(fd);
  if (n <= 0) return -1;
  head[n] = '\0';
  const char *at = std::strstr(head, Meta);
  return at == nullptr ? -1 : std::strtol(at + sizeof Meta - 1, nullptr, 10);
}

/// The peak resident memory of process `pid` so far, in KiB.
long peakKib(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *status = std::fopen(path.c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(status);
  return kib;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 8) {
    std::fputs("usage: live_lag OXELCHECK SOURCE RUN PAGE MB_PER_SECOND SECONDS EVERY [ARG...]\n", stderr);
    return 1;
  }
  const char *program = argv[1], *sourcePath = argv[2], *runPath = argv[3], *page = argv[4];
  const double rate = std::atof(argv[5]) * 1e6, seconds = std::atof(argv[6]), every = std::atof(argv[7]);
  const int source = open(sourcePath, O_RDONLY);
  if (source < 0) {
    std::perror(sourcePath);
    return 1;
  }
  const long total = static_cast<long>(lseek(source, 0, SEEK_END) / static_cast<off_t>(BlockBytes));
  const long blocks = std::min(total, static_cast<long>(rate * seconds / BlockBytes));
  const int run = open(runPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (run < 0 || blocks <= 0) {
    std::perror(runPath);
    return 1;
  }
  unlink(page);

  std::vector<std::string> args = {program, "--check", "--follow", "--every=" + std::string(argv[7]),
                                   "--html=" + std::string(page), "--json"};
  for (int i = 8; i < argc; ++i) args.emplace_back(argv[i]);
  args.emplace_back("-f");
  args.emplace_back(runPath);
  const pid_t check = fork();
  if (check == 0) {
    std::vector<char *> v;
    for (std::string &a : args) v.push_back(a.data());
    v.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(program, v.data());
    _exit(127);
  }

  // When the run had each number of blocks: written[k] for k blocks.
  std::vector<double> written(static_cast<std::size_t>(blocks) + 1);
  std::atomic<long> writtenBlocks{0};
  std::atomic<bool> done{false};
  std::vector<double> lags;
  long pages = 0;
  std::thread sampler([&] {
    long last = -1;
    timespec pause = {0, SampleNanoseconds};
    while (!done.load()) {
      nanosleep(&pause, nullptr);
      const long shown = pageBlocks(page);
      const long have = writtenBlocks.load(std::memory_order_acquire);
      if (shown < 0 || shown > have) continue;
      if (shown != last) ++pages;
      last = shown;
      // Once the writer is done and the page has it all, the page no longer lags.
      if (shown == blocks) continue;
      lags.push_back(monotonic() - written[static_cast<std::size_t>(shown)]);
    }
  });

  std::vector<char> block(BlockBytes);
  const double start = monotonic();
  written[0] = start;
  for (long k = 1; k <= blocks; ++k) {
    if (pread(source, block.data(), BlockBytes, static_cast<off_t>(k - 1) * static_cast<off_t>(BlockBytes)) !=
            static_cast<ssize_t>(BlockBytes) ||
        write(run, block.data(), BlockBytes) != static_cast<ssize_t>(BlockBytes)) {
      std::perror("live_lag: copying a block");
      return 1;
    }
    written[static_cast<std::size_t>(k)] = monotonic();
    writtenBlocks.store(k, std::memory_order_release);
    sleepUntil(start + static_cast<double>(k) * BlockBytes / rate);
  }
  const double wrote = monotonic() - start;
  // The last blocks shown, or given up after a few intervals.
  for (double until = monotonic() + 5 * every + 2; monotonic() < until && pageBlocks(page) != blocks;)
    sleepUntil(monotonic() + 0.01);
  const long shownAtEnd = pageBlocks(page);
  const long peak = peakKib(check);
  done.store(true);
  sampler.join();
  kill(check, SIGINT);
  int status = 0;
  waitpid(check, &status, 0);

  std::sort(lags.begin(), lags.end());
  const double most = lags.empty() ? 0 : lags.back(), median = lags.empty() ? 0 : lags[lags.size() / 2];
  std::printf("%ld blocks appended at %.1f MB/s over %.1f s, --every=%g: the page lagged the run by at most %.3f s "
              "(%.2f intervals), median %.3f s (%.2f intervals); %ld pages seen, %zu samples; the last page showed "
              "%ld of %ld blocks; the check's peak resident memory %ld KiB; its status %d\n",
              blocks, static_cast<double>(blocks) * BlockBytes / wrote / 1e6, wrote, every, most, most / every, median,
              median / every, pages, lags.size(), shownAtEnd, blocks, peak,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
