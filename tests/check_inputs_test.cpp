// oxelcheck --check on what it may be given instead of a plain run file:
// pipes, FIFOs, nothing at all, a directory, a missing file, a full disk, a
// sparse file past 4 GiB; and the progress line, which only a terminal sees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_builder.h"
#include "run_program.h"

namespace {

// Runs the checker as a child process on inputs made in a temporary directory, then compares its
// standard output, standard error and exit status with what is expected. The statuses form one
// contract across the tests: 0 for a sound run, 2 when problems are found, 1 for a bad command
// line, 16 when the input cannot be read and 17 when output cannot be written. Reports go to
// standard output, while errors and the progress line go to standard error, so a finished check is
// expected to leave standard error empty unless progress is drawn. Two tests also act on the child
// while it runs, through a callback that polls it and then kills it or cuts its input short.
TEST(CheckInputs, EmptyFileIsAProblemNothingWasChecked) {
  TempDir dir;
  dir.write("empty.dat", "");
  const ProgramResult result = runProgram({.args = {"-f", "empty.dat", "--check"}, .workDir = dir.path()});
  // The whole report is compared, so a change to any label or column shows here. With no bytes
  // read the checksums keep their starting values, 1 for adler32 and 0 for crc32c. The verdict
  // stands on both the first and the last line.
  EXPECT_EQ(result.out, R"(empty.dat: DAMAGED: 1 problem, no notes

File
  path                    empty.dat
  size                                  0 bytes
  whole blocks                          0
  partial block                         0 bytes
  checksums               adler32 0x00000001  crc32c 0x00000000

Items
  ADC                                   0
  information                           0
    PAUSE                               0
    RESUME                              0
    SYNC100                             0
    WR High                             0
    Disc                                0
  wave-form                             0
  bad                                   0
  items not walked                      0  after a bad or wave-form item
  words not walked                      0  past the end of a clamped block

Modules
  none

Time
  no SYNC100 item
  ADC and Disc items before their block's first SYNC100: 0

Findings
  problem  no block checked                         1
           block 1, offset 0x0: no whole block there

empty.dat: DAMAGED: 1 problem, no notes
)");
  EXPECT_EQ(result.err, "");
  // An empty file is damage found by the check, not a failure to read, hence 2 and not 16.
  EXPECT_EQ(result.status, 2);
}

// One command line that must fail, with the exact standard error and exit status it must give.
struct ErrorCase {
  std::vector<std::string> args;
  // Where the child's standard output is sent. Only the write error rows name a file: /dev/full
  // opens normally but refuses each write with "No space left on device".
  std::string stdoutFile;
  std::string err;
  int status;
};

TEST(CheckInputs, ErrorsNameTheFileAndTheReason) {
  const std::string Usage = usageText();
  const std::string Threads = "the number of threads is a whole number from 1 to 1024\n";
  const std::string Timeout = "the timeout is a whole number of seconds from 1 to 3600\n";
  // Unlike the two texts above, this one already ends with the usage text, so the rows that use it
  // must not add Usage again.
  const std::string Level = "the compression is a deflate level from 0 (none) to 9\n" + Usage;
  TempDir dir;
  mkdir((dir.path() + "/dir").c_str(), 0755);
  // A run the check finds sound, so that a row using it can fail only through its options or its
  // output.
  dir.write("run.dat", blockBytes({}));
  // The name the program falls back on without -f; only the last run of this test depends on it.
  dir.write("OXEL.dat", blockBytes({}));
  // Number rows sit just outside the accepted ranges (0 and 1025 threads, 0 and 3601 seconds) or
  // are not whole numbers at all. Near misses such as --threadsx, --module and --checks make sure
  // an option is not matched by a prefix or an extension of its name.
  const ErrorCase cases[] = {
      {{"--check", "-f", "missing.dat"}, "", "oxelcheck: missing.dat: No such file or directory\n", 16},
      {{"--check", "-f", "dir"}, "", "oxelcheck: dir: Is a directory\n", 16},
      {{"--check", "-f", "run.dat"}, "/dev/full", "oxelcheck: write error: No space left on device\n", 17},
      {{"--check", "--threads=0", "-f", "run.dat"}, "", "oxelcheck: --threads=0: " + Threads + Usage, 1},
      {{"--check", "--threads=abc", "-f", "run.dat"}, "", "oxelcheck: --threads=abc: " + Threads + Usage, 1},
      {{"--check", "--threads=1025", "-f", "run.dat"}, "", "oxelcheck: --threads=1025: " + Threads + Usage, 1},
      {{"--check", "--threads"}, "", "oxelcheck: --threads: needs a value\n" + Usage, 1},
      {{"--check", "--threads=1,0", "-f", "run.dat"}, "", "oxelcheck: --threads=1,0: " + Threads + Usage, 1},
      {{"--check", "--timeout=0", "-f", "run.dat"}, "", "oxelcheck: --timeout=0: " + Timeout + Usage, 1},
      {{"--check", "--timeout=3601", "-f", "run.dat"}, "", "oxelcheck: --timeout=3601: " + Timeout + Usage, 1},
      {{"--timeout=1.5", "-f", "run.dat"}, "", "oxelcheck: --timeout=1.5: " + Timeout + Usage, 1},
      {{"--check", "--timeout"}, "", "oxelcheck: --timeout: needs a value\n" + Usage, 1},
      {{"--check", "--html"}, "", "oxelcheck: --html: needs a value\n" + Usage, 1},
      {{"--check", "--hdf5"}, "", "oxelcheck: --hdf5: needs a value\n" + Usage, 1},
      {{"--check", "--hdf5-compression"}, "", "oxelcheck: --hdf5-compression: needs a value\n" + Usage, 1},
      {{"--check", "--blocks"}, "", "oxelcheck: --blocks: needs a value\n" + Usage, 1},
      {{"--check", "--hdf5-compressio=1"}, "", "oxelcheck: --hdf5-compressio=1: unknown option\n" + Usage, 1},
      {{"--check", "--threadsx=1"}, "", "oxelcheck: --threadsx=1: unknown option\n" + Usage, 1},
      {{"--checks"}, "", "oxelcheck: --checks: unknown option\n" + Usage, 1},
      {{"--chek", "-f", "run.dat"}, "", "oxelcheck: --chek: unknown option\n" + Usage, 1},
      {{"--json", "-f", "run.dat"}, "", "oxelcheck: --json: only with --check\n" + Usage, 1},
      {{"--html=page.html", "-f", "run.dat"}, "", "oxelcheck: --html: only with --check\n" + Usage, 1},
      {{"--modules", "-f", "run.dat"}, "", "oxelcheck: --modules: only with --check\n" + Usage, 1},
      {{"--check", "--module", "-f", "run.dat"}, "", "oxelcheck: --module: unknown option\n" + Usage, 1},
      {{"--hdf5-compression=5", "-f", "run.dat"}, "", "oxelcheck: --hdf5-compression: only with --hdf5\n" + Usage, 1},
      {{"--check", "--hdf5-compression", "0", "-f", "run.dat"}, "",
       "oxelcheck: --hdf5-compression: only with --hdf5\n" + Usage, 1},
      {{"--check", "--html=", "-f", "run.dat"}, "", "oxelcheck: --html=: the page needs a file name\n" + Usage, 1},
      // A level that is not one, refused before the module is looked for.
      {{"--hdf5-compression=x", "--hdf5=o.h5", "-f", "run.dat"}, "", "oxelcheck: --hdf5-compression=x: " + Level, 1},
      {{"--hdf5-compression=10", "--hdf5=o.h5", "-f", "run.dat"}, "", "oxelcheck: --hdf5-compression=10: " + Level, 1},
      {{"--hdf5-compression=-1", "--hdf5=o.h5", "-f", "run.dat"}, "", "oxelcheck: --hdf5-compression=-1: " + Level, 1},
      {{"--hdf5-compression=", "--hdf5=o.h5", "-f", "run.dat"}, "", "oxelcheck: --hdf5-compression=: " + Level, 1},
      {{"--check", "--hdf5-compression=1.5", "--hdf5=o.h5", "-f", "run.dat"}, "",
       "oxelcheck: --hdf5-compression=1.5: " + Level, 1},
      // Short options stay as they always were: the usage text alone.
      {{"--check", "-x", "-f", "run.dat"}, "", Usage, 1},
      {{"--check", "-f"}, "", Usage, 1},
      {{"--check", "--json", "-f", "run.dat"}, "/dev/full", "oxelcheck: write error: No space left on device\n", 17},
  };
  for (const ErrorCase &c : cases) {
    // Names the failing row by its command line, since the checks below are the same for each row.
    SCOPED_TRACE(commandLine(c.args));
    const ProgramResult result = runProgram({.args = c.args, .workDir = dir.path(), .stdoutFile = c.stdoutFile});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
  // No path: the default file, as for the listing.
  const ProgramResult byDefault = runProgram({.args = {"--check"}, .workDir = dir.path()});
  // Only the verdict line is compared. Were there no newline, find would give npos and the whole
  // output would be compared instead.
  EXPECT_EQ(byDefault.out.substr(0, byDefault.out.find('\n')), "OXEL.dat: sound: no problems, no notes");
  EXPECT_EQ(byDefault.status, 0);
}

TEST(CheckInputs, PageThatCannotBeWrittenIsAWriteError) {
  TempDir dir;
  dir.write("run.dat", blockBytes({}));
  const ProgramResult result =
      runProgram({.args = {"--check", "--html=no/such/dir/page.html", "-f", "run.dat"}, .workDir = dir.path()});
  // The text report is written before the page is tried.
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "run.dat: sound: no problems, no notes");
  EXPECT_EQ(result.err, "oxelcheck: no/such/dir/page.html: No such file or directory\n");
  EXPECT_EQ(result.status, 17);
  // The first run fails because the directory is missing, this one because the device takes no
  // data. Both must name the page and end with 17.
  const ProgramResult full = runProgram({.args = {"--check", "--html=/dev/full", "-f", "run.dat"}, .workDir = dir.path()});
  EXPECT_EQ(full.err, "oxelcheck: /dev/full: No space left on device\n");
  EXPECT_EQ(full.status, 17);
}

TEST(CheckInputs, NoThreadToBeHadChecksOnTheCallingThreadAlone) {
  // The limited child runs as nobody when the tests run as root: what it
  // runs and reads is copied where nobody can reach it.
  OpenDir dir;
  // closed() gives the reason the directory cannot be used, which becomes the skip message; an
  // empty one lets the test go on.
  if (!dir.closed().empty()) GTEST_SKIP() << dir.closed();
  const std::string program = copyProgramInto(dir.path());
  std::uint64_t state = 17;
  const std::string path = dir.write("run.dat", randomBlocks(state, 40));
  // The reference report, made without the process limit. The limited runs below must reproduce
  // it, so the test stops here if this run does not end as expected.
  const ProgramResult free = runProgram({.args = {"--check", "--threads=4", "-f", "run.dat"}, .workDir = dir.path()});
  ASSERT_EQ(free.status, 2);
  for (const char *threads : {"--threads=1", "--threads=4", "--threads=16"}) {
    SCOPED_TRACE(threads);
    // The run file comes in as standard input, so the report must differ from the reference in the
    // file's name alone.
    const ProgramResult limited =
        runProgram({.path = program, .args = {"--check", threads, "-f", "/dev/stdin"}, .inputFile = path,
                    .oneProcess = true});
    std::string expected = free.out;
    // Replaces each "run.dat", 7 characters long, with the name the limited child was given. The
    // loop ends because the new name does not contain the old one.
    for (std::size_t at; (at = expected.find("run.dat")) != std::string::npos;) expected.replace(at, 7, "/dev/stdin");
    EXPECT_EQ(limited.out, expected);
    EXPECT_EQ(limited.err, "");
    EXPECT_EQ(limited.status, 2);
  }
  // Through a FIFO, whose walkers cannot be had either: the reading thread
  // checks it alone.
  const std::string fifo = dir.path() + "/run.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // mkfifo's mode is cut by the umask: with 077 the FIFO would come out as 0600, and a child
  // running as nobody could not open it.
  chmod(fifo.c_str(), 0666);
  const std::string bytes = fileBytes(path);
  // Opening a FIFO for writing normally waits until a reader opens it, so the feeding needs its
  // own thread while this one runs the reader. It is joined once the child has ended.
  std::thread writer = feedFifo(fifo, bytes, 65536);
  const ProgramResult piped =
      runProgram({.path = program, .args = {"--check", "--threads=4", "-f", "run.fifo"}, .workDir = dir.path(),
                  .oneProcess = true});
  writer.join();
  EXPECT_EQ(piped.out, reportAsPiped(free.out, "run.dat", "run.fifo"));
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 2);
}

// The first line is drawn at once and the last erased, whatever the
// machine's speed; the lines between come with time, so they are not
// compared here.
TEST(CheckProgress, DrawnAtOnceOnATerminalAndErasedAtTheEnd) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes += blockBytes({});
  dir.write("run.dat", bytes);
  dir.write("small.dat", blockBytes({}));
  // Back to the start of the line, then clear to its end.
  const std::string erase = "\r\033[K";
  struct Case {
    std::vector<std::string> args;
    // Bytes to feed to standard input; left unset for the rows that read a named file.
    std::optional<std::string> input;
    bool terminal;
    const char *firstLine;  // "" when no line is drawn at all
  };
  // Sizes are decimal and rounded: one block is 65,536 bytes, shown as 66 kB, and 64 blocks are
  // 4,194,304 bytes, shown as 4 MB. --blocks=33- leaves 32 blocks, so the total falls to 2 MB: the
  // line counts what will be checked, not the file. Piped input has no known size, so bytes read
  // take the place of a percentage.
  const Case cases[] = {
      {{"--check", "-f", "run.dat"}, {}, true, "\roxelcheck:   0% of 4 MB\033[K"},
      {{"--check", "-f", "small.dat"}, {}, true, "\roxelcheck:   0% of 66 kB\033[K"},
      {{"--check", "--blocks=33-", "-f", "run.dat"}, {}, true, "\roxelcheck:   0% of 2 MB\033[K"},
      {{"--progress", "--blocks=33-", "-f", "run.dat"}, {}, false, "\roxelcheck:   0% of 2 MB\033[K"},
      {{"--check", "--progress", "-f", "/dev/stdin"}, bytes, false, "\roxelcheck: 0 bytes read\033[K"},
      // Standard error a pipe, or the input a pipe: nothing, unless asked for.
      {{"--check", "-f", "run.dat"}, {}, false, ""},
      {{"--check", "-f", "/dev/stdin"}, bytes, true, ""},
      {{"--check", "--no-progress", "-f", "run.dat"}, {}, true, ""},
      // The listing never shows it by itself, so that its standard error stays as it was.
      {{"-f", "run.dat"}, {}, true, ""},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const std::string &a : c.args) name += a + " ";
    SCOPED_TRACE(name + (c.terminal ? "(terminal)" : ""));
    const ProgramResult result =
        runProgram({.args = c.args, .workDir = dir.path(), .input = c.input, .stderrTerminal = c.terminal});
    // A row without a first line demands complete silence, so the checks on the erasing code do
    // not apply to it.
    if (*c.firstLine == '\0') {
      EXPECT_EQ(result.err, "");
      continue;
    }
    EXPECT_EQ(result.err.substr(0, std::strlen(c.firstLine)), c.firstLine);
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(result.err.size(), erase.size());
    EXPECT_EQ(result.err.substr(result.err.size() - erase.size()), erase);
    // "inf" is how an infinite number prints, as a rate divided by no elapsed time would be.
    EXPECT_EQ(result.err.find("inf"), std::string::npos);
  }
}

TEST(CheckProgress, LinesShowTheSizeTheRateAndTheTimeLeft) {
  // A hole of 1 TiB (1,099.5 GB), which no check reads through before the
  // lines with a rate have come: it is ended once one has.
  TempDir dir;
  // The shift needs the 64-bit operand, since 40 is more than an int can be shifted by.
  makeSparseFile(dir.path() + "/hole.dat", std::uint64_t{1} << 40);
  const std::string err = dir.path() + "/err";
  // Matches a line with a rate: whole bytes, kB or MB of up to three digits, or GB with one
  // decimal, then minutes and two-digit seconds. At 850 MB/s, for example, the whole terabyte
  // would show about 21:33 left.
  const std::regex rated("\roxelcheck: +[0-9]{1,2}% of 1099\\.5 GB, ([0-9]{1,3} (bytes|kB|MB)|[0-9]+\\.[0-9] GB)/s, "
                         "[0-9]+:[0-5][0-9] left\033\\[K");
  // Splits what has been drawn so far into lines, each kept with the three-byte clearing code that
  // ends it. The file is read while the child still writes, so a tail without that code is a line
  // half written and is left out.
  const auto lines = [&] {
    const std::string text = fileBytes(err);
    std::vector<std::string> drawn;
    for (std::size_t at = 0, end; (end = text.find("\033[K", at)) != std::string::npos; at = end + 3)
      drawn.push_back(text.substr(at, end + 3 - at));
    return drawn;
  };
  bool rateShown = false;
  ProgramRun run{.args = {"--check", "--progress", "--threads=1", "-f", "hole.dat"}, .workDir = dir.path(),
                 .stderrFile = err};
  run.alongside = [&](pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls until the newest complete line shows a rate, or 60 seconds have passed. The first line
    // is drawn before there is a rate, hence the need for more than one.
    while (!rateShown && std::chrono::steady_clock::now() < deadline) {
      const std::vector<std::string> drawn = lines();
      rateShown = drawn.size() > 1 && std::regex_match(drawn.back(), rated);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Sent after a timeout too, or the child would go on through the hole; the test then fails on
    // rateShown.
    kill(pid, SIGTERM);
  };
  const ProgramResult result = runProgram(run);
  EXPECT_TRUE(rateShown);
  EXPECT_EQ(result.signal, SIGTERM);
  const std::vector<std::string> drawn = lines();
  // The accesses to drawn[0] and drawn.back() below rely on this.
  ASSERT_GE(drawn.size(), 2u);
  EXPECT_EQ(drawn[0], "\roxelcheck:   0% of 1099.5 GB\033[K");
  // Every line after the first: the rate once there is one, and the time left with it.
  const std::regex any("\roxelcheck: +[0-9]{1,2}% of 1099\\.5 GB(, .*/s, [0-9]+:[0-5][0-9] left)?\033\\[K");
  for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_TRUE(std::regex_match(drawn[i], any)) << drawn[i];
  // The child was ended by the signal, so the last line drawn is expected to be a progress line,
  // not the erasing code of a normal end.
  EXPECT_TRUE(std::regex_match(drawn.back(), rated)) << drawn.back();
}

TEST(CheckInputs, AFileThatShrinksWhileItIsReadIsAReadFailure) {
  // A hole of 1 TiB, cut to ten blocks once the check has read 16 MiB of it:
  // no report of a run it could not read to the end its size said.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--check", "--threads=1", "-f", "hole.dat"},
                                               {"--check", "--threads=3", "-f", "hole.dat"},
                                               {"--check", "--json", "--html=page.html", "-f", "hole.dat"}}) {
    SCOPED_TRACE(commandLine(args));
    // A fresh directory for each set of options, because the hole is cut short each time and a
    // page must not be carried over.
    TempDir dir;
    const std::string hole = dir.path() + "/hole.dat";
    makeSparseFile(hole, std::uint64_t{1} << 40);
    bool read = false;
    ProgramRun run{.args = args, .workDir = dir.path()};
    run.alongside = [&](pid_t pid) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The assignment inside the condition keeps the latest answer, so after the loop read tells
      // whether 16,777,216 bytes were reached or the 60 seconds ran out.
      while (!(read = bytesReadBy(pid) >= (16u << 20)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Ten blocks are 655,360 bytes, well short of the 16 MiB already read, so the file now ends
      // behind the point the check has reached.
      truncate(hole.c_str(), 10 * 65536);
    };
    const ProgramResult result = runProgram(run);
    EXPECT_TRUE(read);
    // Nothing may be printed before the input has been read to its end, or part of a report would
    // show here.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "oxelcheck: hole.dat: the file shrank while it was read\n");
    EXPECT_EQ(result.status, 16);
    // Matters for the options with --html: the page, like the text, must not be created for a run
    // that failed to read.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/page.html"));
  }
}

}  // namespace
