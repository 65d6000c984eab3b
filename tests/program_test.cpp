// The built program as a user runs it: the exact bytes of standard output
// and standard error, and the exit status, on small data files written here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "block_builder.h"
#include "run_program.h"

namespace {

// Runs the built program on files made in a temporary folder and compares its output, error text
// and exit status with expected values. The listings are put together once from the constants
// below, which are initialised in the order they stand, so a constant must come after those it
// uses. Table-driven tests cover block reading and the command line. The later ones change the
// program's surroundings: the folder it is run from, closed descriptors, a full device, and a
// reader that leaves early.
const std::string ZeroDumpLine =
    "0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 \n";

// A dump line shows eight words and the expected listings hold sixteen lines, so a block whose
// data fills two lines needs fourteen of these.
std::string zeroDumpLines(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += ZeroDumpLine;
  return text;
}

// Two blocks: a SYNC100 and an ADC item, then the same ADC item alone, whose
// timestamp starts again from 0 in its own block.
const std::string FirstBlock = blockBytes(
    {{0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555}, {}, {{0x80400001, 0x00000000}, {0xe2ce4abc, 0x00000005}}});
// Only two header words are given; the listing shows the other three as zero before the data
// length.
const std::string SecondBlock = blockBytes({{0x11111111, 0x00000002}, {}, {{0xe2ce4abc, 0x00000005}}});

// The sixth word, 0x10, is the data length: two items of eight bytes, reported as four words. In
// 0xe2ce4abc the low twelve bits are the data 0xabc, bits 12 to 18 the channel 100, bits 19 to 22
// the asic 9, and module 5 starts at bit 23. The SYNC100 field 0x00001 lands 28 bits up, giving
// 0x10000000, and the ADC item's low word 5 makes that 0x10000005.
const std::string FirstBlockListing =
    "buffer len=65536 bytes\n"
    ">\n"
    "0x11111111 0x22222222 0x33333333 0x44444444 0x55555555 0x00000010 0x80400001 0x00000000 \n"
    "0xe2ce4abc 0x00000005 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 \n" +
    zeroDumpLines(14) +
    "data length = 16 bytes\n"
    "Block received length 4\n"
    "received SYNC100 TS: m=0, ifield=0x00001: H=0x80400001 L=0x00000000: TS=0x0000000010000000\n"
    "adc data: 0x0abc hit=1 module=5 asic=9 channel=100: H=0xe2ce4abc L=0x00000005: TS=0x0000000010000005\n";

// With no SYNC100 in this block the timestamp is just the item's low word, 5, although the block
// before it in the file had set the upper part.
const std::string SecondBlockListing =
    "buffer len=65536 bytes\n"
    ">\n"
    "0x11111111 0x00000002 0x00000000 0x00000000 0x00000000 0x00000008 0xe2ce4abc 0x00000005 \n" +
    zeroDumpLines(15) +
    "data length = 8 bytes\n"
    "Block received length 2\n"
    "adc data: 0x0abc hit=1 module=5 asic=9 channel=100: H=0xe2ce4abc L=0x00000005: TS=0x0000000000000005\n";

// Shorter than a block, so it shows up in the summary only as 100 leftover bytes.
const std::string Tail(100, '\xff');

const std::string UsageText = usageText();

struct LoopCase {
  const char *name;
  std::string file;
  std::string listing;  // after the "reading from" line
};

TEST(BlockLoop, ListsWholeBlocksAndCountsTheRest) {
  // Dropping one byte from a whole block leaves 65535, the largest remainder there can be. The
  // last case shows that leftover bytes do not disturb the blocks listed before them.
  const LoopCase cases[] = {
      {"empty file", "", "reading data file terminated after 0 blocks with bytes = 0\n"},
      {"a partial block only", Tail, "reading data file terminated after 0 blocks with bytes = 100\n"},
      {"one byte short of a block", FirstBlock.substr(1),
       "reading data file terminated after 0 blocks with bytes = 65535\n"},
      {"one whole block", FirstBlock, FirstBlockListing + "reading data file terminated after 1 blocks with bytes = 0\n"},
      {"two blocks and a tail", FirstBlock + SecondBlock + Tail,
       FirstBlockListing + SecondBlockListing + "reading data file terminated after 2 blocks with bytes = 100\n"},
  };
  for (const LoopCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("run.dat", c.file);
    const ProgramResult result = runProgram({.args = {"-f", "run.dat"}, .workDir = dir.path()});
    EXPECT_EQ(result.out, "reading from run.dat\n" + c.listing);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

struct CommandLineCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

TEST(CommandLine, TakesTheFileOptionAndNothingElse) {
  // a.dat holds 100 bytes while b.dat and OXEL.dat are empty, so the count in the summary also
  // shows which kind of file was really read.
  const std::string read100 = "reading data file terminated after 0 blocks with bytes = 100\n";
  const std::string read0 = "reading data file terminated after 0 blocks with bytes = 0\n";
  // Longer than the output buffer, and than any path the system can open.
  const std::string longPath(100000, 'p');
  // Text attached to the option, as in -fxyz, is ignored and the next argument is the name, even
  // if it looks like an option, as -x does. The last -f wins. A file that cannot be opened or read
  // gives 16 with the message on standard output; a malformed command line gives 1 with the usage
  // text on standard error and nothing read.
  const CommandLineCase cases[] = {
      {{}, "reading from OXEL.dat\n" + read0, "", 0},
      {{"-f", "a.dat"}, "reading from a.dat\n" + read100, "", 0},
      {{"/f", "a.dat"}, "reading from a.dat\n" + read100, "", 0},
      {{"-fxyz", "a.dat"}, "reading from a.dat\n" + read100, "", 0},
      {{"/fdata/x.dat", "a.dat"}, "reading from a.dat\n" + read100, "", 0},
      {{"-f", "a.dat", "-f", "b.dat"}, "reading from b.dat\n" + read0, "", 0},
      {{"-f", "-x"}, "read from -x failed\n", "", 16},
      {{"-f", "missing.dat"}, "read from missing.dat failed\n", "", 16},
      {{"-f", longPath}, "read from " + longPath + " failed\n", "", 16},
      // A directory opens but cannot be read: the summary, then the failure.
      {{"-f", "dir"}, "reading from dir\n" + read0 + "read from dir failed\n", "", 16},
      {{"-x"}, "", UsageText, 1},
      {{"a.dat"}, "", UsageText, 1},
      {{"-F", "a.dat"}, "", UsageText, 1},
      {{""}, "", UsageText, 1},
      {{"-"}, "", UsageText, 1},
      {{"-f"}, "", UsageText, 1},
      {{"-f", "a.dat", "-f"}, "", UsageText, 1},
      {{"-f", "a.dat", "b.dat"}, "", UsageText, 1},
      {{"-x", "-f", "a.dat"}, "", UsageText, 1},
  };
  TempDir dir;
  dir.write("OXEL.dat", "");
  dir.write("a.dat", Tail);
  dir.write("b.dat", "");
  mkdir((dir.path() + "/dir").c_str(), 0755);
  for (const CommandLineCase &c : cases) {
    std::string trace;
    // The names are cut to 40 characters, or the 100000-character path would flood a failure
    // message.
    for (const std::string &a : c.args) trace += "[" + a.substr(0, 40) + "] ";
    SCOPED_TRACE(trace);
    const ProgramResult result = runProgram({.args = c.args, .workDir = dir.path()});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  // Only argv[0] changes here, so the usage text has to take the name from there and not from the
  // path of the file being run.
  const ProgramResult result = runProgram({.argv0 = "/opt/daq/bin/oxelcheck", .args = {"-h"}});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, usageText("/opt/daq/bin/oxelcheck"));
  EXPECT_EQ(result.status, 1);
}

// A typo of a long option: its reason, the usage text as ever, then where the options are.
TEST(CommandLine, ALongOptionsTypoPointsToTheHelpAsInvoked) {
  const ProgramResult result = runProgram({.argv0 = "/opt/daq/bin/oxelcheck", .args = {"--chek", "-f", "run.dat"}});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "oxelcheck: --chek: unknown option\n" + usageText("/opt/daq/bin/oxelcheck") +
                            "/opt/daq/bin/oxelcheck --help lists the options.\n");
  EXPECT_EQ(result.status, 1);
}

TEST(Hdf5Module, ACopiedProgramSaysWhereItLookedAndWhy) {
  TempDir dir;
  const std::string program = dir.path() + "/oxelcheck";
  std::filesystem::copy_file(OXELCHECK_PATH, program);
  dir.write("run.dat", FirstBlock);
  const std::string beside = dir.path() + "/oxelcheck-hdf5.so";
  // The macro is a string literal that joins the "/" before it, giving a path relative to the
  // program's own folder. Nothing is put there, so this second place fails whenever the first one
  // does.
  const std::string installed = dir.path() + "/" OXELCHECK_MODULE_FROM_PROGRAM;
  const std::string missing = ": cannot open shared object file: No such file or directory";
  const std::string cannot = "oxelcheck: --hdf5: cannot load the HDF5 module: ";
  struct {
    const char *name;
    std::string module;  // copied beside the program; "": none, "-": an empty file
    std::string err;
    int status;
  } cases[] = {
      {"no module", "", cannot + beside + missing + "; " + installed + missing + "\n", 1},
      {"an empty file", "-", cannot + beside + ": file too short; " + installed + missing + "\n", 1},
      {"the module beside it", HDF5_MODULE_PATH, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no module beside the program; copy_file would throw if the file from
    // an earlier case were still there.
    std::filesystem::remove(beside);
    if (c.module == "-")
      dir.write("oxelcheck-hdf5.so", "");
    else if (!c.module.empty())
      std::filesystem::copy_file(c.module, beside);
    const ProgramResult result =
        runProgram({.path = program, .args = {"--hdf5=run.h5", "-f", "run.dat"}, .workDir = dir.path()});
    // A build without the module says only that.
    EXPECT_EQ(result.err, OXELCHECK_HAS_HDF5 ? c.err : "oxelcheck: --hdf5: this build has no HDF5 support\n");
    EXPECT_EQ(result.status, OXELCHECK_HAS_HDF5 ? c.status : 1);
    // With --hdf5 and no --check the listing is not printed, even when the run succeeds.
    EXPECT_EQ(result.out, "");
  }
}

// The system hands out the lowest free descriptor. With 0, 1 or 2 closed, the next file opened
// would take that number, and output meant for a standard stream could end up in it.
TEST(StandardDescriptors, AClosedOneStaysClosedAndNoFileTakesItsPlace) {
  const std::string listing =
      "reading from run.dat\n" + FirstBlockListing + "reading data file terminated after 1 blocks with bytes = 0\n";
  const std::string writeError = "oxelcheck: write error: Bad file descriptor\n";
  const struct {
    int closed;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      // Each write to a closed standard output fails, as it always did.
      {1, {"-f", "run.dat"}, "", writeError, 17},
      {1, {"--check", "-f", "run.dat"}, "", writeError, 17},
      {1, {"--version"}, "", writeError, 17},
      {0, {"-f", "run.dat"}, listing, "", 0},
      // A closed standard input cannot be read as /dev/stdin either.
      {0, {"-f", "/dev/stdin"}, "read from /dev/stdin failed\n", "", 16},
      {2, {"-f", "run.dat"}, listing, "", 0},
      {2, {"-f", "missing.dat"}, "read from missing.dat failed\n", "", 16},
  };
  TempDir dir;
  dir.write("run.dat", FirstBlock);
  for (const auto &c : cases) {
    SCOPED_TRACE("descriptor " + std::to_string(c.closed) + " closed: " + commandLine(c.args));
    const ProgramResult result = runProgram({.args = c.args, .workDir = dir.path(), .closedFd = c.closed});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
  // The run, a FIFO here, is held past descriptor 2: once its writer opens
  // it, the program holds it open.
  const std::string fifo = dir.path() + "/run.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int closed = 0; closed <= 2; ++closed) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    // Stays -1 if the FIFO is never seen open in the program and becomes -2 after a short write,
    // so the single check for more than 2 catches both.
    int held = -1;
    // Runs while the program does. It must find the descriptor before it writes, because once the
    // data has arrived the program may finish and close the FIFO.
    const auto feed = [&](pid_t pid) {
      int fd = -1;
      // Opening a FIFO for writing without blocking fails until a reader has it open, hence the
      // retries. At a millisecond each they give up after about ten seconds, where a blocking open
      // could hang the test for good.
      for (int tries = 0; fd < 0 && tries < 10000; ++tries)
        if ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) usleep(1000);
      if (fd < 0) return;
      // Back to blocking mode, so that the write waits for the program to drain the FIFO instead
      // of stopping short when it is full.
      fcntl(fd, F_SETFL, 0);
      // The program's open returns once the writer is there: wait for it to hold the FIFO.
      for (int tries = 0; held < 0 && tries < 10000; ++tries)
        if ((held = descriptorOf(pid, fifo)) < 0) usleep(1000);
      if (write(fd, FirstBlock.data(), FirstBlock.size()) != static_cast<ssize_t>(FirstBlock.size())) held = -2;
      // Closing the only writer gives the program its end of file; without it the run would not
      // end.
      close(fd);
    };
    const ProgramResult result =
        runProgram({.args = {"--check", "-f", "run.fifo"}, .workDir = dir.path(), .closedFd = closed, .alongside = feed});
    EXPECT_GT(held, 2);
    // Only a closed standard output makes the run fail, as the report has nowhere to go.
    EXPECT_EQ(result.status, closed == 1 ? 17 : 0);
  }
}

TEST(Output, FullDiskIsAWriteError) {
  TempDir dir;
  dir.write("run.dat", FirstBlock + SecondBlock);
  std::string many;
  for (int i = 0; i < 40; ++i) many += FirstBlock;
  dir.write("many.dat", many);
  // The files differ in how much is printed: two blocks, forty blocks, and for the missing file a
  // single line. That last case also shows that a write error's 17 takes the place of the 16 for a
  // file that cannot be opened.
  for (const char *file : {"run.dat", "many.dat", "missing.dat"}) {
    SCOPED_TRACE(file);
    const ProgramResult result =
        runProgram({.args = {"-f", file}, .workDir = dir.path(), .stdoutFile = "/dev/full"});
    EXPECT_EQ(result.err, "oxelcheck: write error: No space left on device\n");
    EXPECT_EQ(result.status, 17);
  }
}

TEST(Output, ReaderGoingAwayEndsTheRunBySigpipe) {
  TempDir dir;
  // 64 blocks of widest ADC lines: some 55 MB of listing.
  const std::string block = blockBytes({{}, 65512, {}, 0xffffffff});
  std::string run;
  // The data length 65512 is the block's 65536 bytes less the 24 of its six header words, which
  // makes 8189 items a block. The listing must be far larger than a pipe can hold, or the program
  // could finish before it noticed that the reader had gone.
  for (int i = 0; i < 64; ++i) run += block;
  dir.write("run.dat", run);
  const ProgramResult result = runProgram({.args = {"-f", "run.dat"}, .workDir = dir.path(), .stdoutLimit = 100});
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.err, "");
}

// The report's reader goes away while a page or an HDF5 file is asked for:
// the file is still made whole, and the status says standard output was
// lost. Without such a file, the default end by SIGPIPE stays.
TEST(Output, ReaderGoingAwayLeavesThePageWhole) {
  TempDir dir;
  // Random blocks: every module, and a JSON report far past a pipe's buffer.
  std::uint64_t state = 0x5eed;
  // The fixed starting state gives the same blocks in every run of the test.
  dir.write("run.dat", randomBlocks(state, 16));
  const ProgramResult plain = runProgram({.args = {"--check", "--html=plain.html", "-f", "run.dat"}, .workDir = dir.path()});
  // The page of this undisturbed run is the reference for the comparison below, so the test stops
  // here if the run did not go as expected.
  ASSERT_EQ(plain.status, 2);
  struct Case {
    std::vector<std::string> args;
    // A run ended by a signal has no exit status and is recorded as -1; a normal exit has signal
    // 0.
    int status, signal;
    std::string err;
  };
  // This message can only appear if the failed write returns to the program, so SIGPIPE must not
  // have killed it.
  const std::string Lost = "oxelcheck: write error: Broken pipe\n";
  const Case cases[] = {
      {{"--check", "--json", "--html=page.html"}, 17, 0, Lost},
      {{"--check", "--json"}, -1, SIGPIPE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f", "run.dat"});
    // Removes the page of an earlier case so that it cannot pass for a new one; on the first pass
    // there is nothing to remove and the failure is ignored.
    unlink((dir.path() + "/page.html").c_str());
    const ProgramResult result = runProgram({.args = args, .workDir = dir.path(), .stdoutLimit = 1});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.err, c.err);
    if (c.status == 17) {
      // The reference was made without --json, so this also requires that the report's format
      // leaves the page unchanged.
      EXPECT_EQ(fileBytes(dir.path() + "/page.html"), fileBytes(dir.path() + "/plain.html"));
    }
  }
}

// A name reaches the terminal only as the reports show it: a control
// character (ESC, a newline, BEL, C1) or a byte that is not UTF-8 escaped,
// in the message of the run, the reference and the page alike.
TEST(Messages, ShowANamesControlCharactersEscaped) {
  TempDir dir;
  const std::string run = "r\033]0;x\a.dat";
  dir.write(run, "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
    bool reportFirst = false;  // the page fails after the report is out
  } const cases[] = {
      {{"--check", "-f", "missing\033[2J\n.dat"}, "oxelcheck: $'missing\\033[2J\\n.dat': No such file or directory\n", 16},
      {{"--check", "--hdf5=x.h5", "-f", "missing\xff.dat"}, "oxelcheck: $'missing\\377.dat': No such file or directory\n", 16},
      {{"--check", "--reference=ref\xc2\x9b.json", "-f", run},
       "oxelcheck: $'ref\\302\\233.json': No such file or directory\n", 16},
      {{"--check", "--html=no/page\r.html", "-f", run}, "oxelcheck: $'no/page\\r.html': No such file or directory\n", 17, true},
      {{"--check", "--html=" + run, "-f", run},
       "oxelcheck: $'r\\033]0;x\\007.dat': is the input file $'r\\033]0;x\\007.dat': not written over\n", 17},
      // A UTF-8 name that prints is shown as it is.
      {{"--check", "-f", "donn\xc3\xa9" "es.dat"}, "oxelcheck: donn\xc3\xa9" "es.dat: No such file or directory\n", 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    const ProgramResult result = runProgram({.args = c.args, .workDir = dir.path()});
    EXPECT_EQ(result.out.starts_with("$'r\\033]0;x\\007.dat': DAMAGED: 1 problem"), c.reportFirst) << result.out;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
}

}  // namespace
