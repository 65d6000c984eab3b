// What a Unix tool owes its user beside its job: --help and --version, the
// same output into a file as into a pipe, and patience with an output that
// its parent left non-blocking.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "block_builder.h"
#include "first_difference.h"
#include "run_program.h"

namespace {

// The whole help text is compared byte for byte, so a changed option, default or line break in the
// program must be repeated here. The raw string begins right after its opening parenthesis and
// ends with one newline, and both count in the comparison.
TEST(Conventions, HelpAndVersionOnStandardOutput) {
  const ProgramResult help = runProgram({.args = {"--help"}});
  EXPECT_EQ(help.out, R"(Usage: oxelcheck [-f PATH] [OPTION]...
List an OXEL run file, or check it and report what is wrong and where.
PATH is OXEL.dat in the working directory unless -f (or /f) names it.

  -f PATH            the run file (a pipe or FIFO works too), or a URL:
                     root://, xroot://, http:// or https://
  --check            check the file and print a short report instead of the
                     listing; exit status 2 if it found a problem
  --json             with --check: the report as one JSON document
  --modules          with --check: every module's tables in the report, however
                     many modules (past 16, the report summarises them)
  --html=FILE        with --check: also write the report as an HTML page
  --hdf5=FILE        write every item as column tables in the HDF5 file FILE
                     (with --check, in the same pass as the report)
  --hdf5-compression=LEVEL
                     deflate level of the HDF5 file, 0 (none) to 9; 1 by default
  --no-checksums     with --check or --hdf5: no adler32 and crc32c of the file
  --blocks=N[-M]     only blocks N to M, numbered from 1; N- goes to the end
  --follow           at the end of the file, wait for it to grow (a run still
                     being written) until interrupted
  --progress         show progress on standard error; --no-progress never
                     (by default the check shows it on a terminal)
  --threads=N        check with N threads (default: as many as help)
  --reference=REF    with --check: flag each module good, warn or bad against
                     REF, the --check --json report of an earlier good run
  --tick=NS          with --check: a SYNC100 time step lasts NS nanoseconds
                     (an assumption; 10 by default, a 100 MHz clock)
  --every=SECONDS    with --check: while it runs, rewrite the page and write
                     a JSON line this often (0.2 to 3600), with the alarms
  --timeout=SECONDS  a URL's storage that does not answer within SECONDS
                     (1 to 3600, 60 by default) ends the run
  --help             show this help
  --version          show the version

Exit status: 0 done (the check found no problem), 1 malformed command line,
2 the check found a problem, 16 the file (or the reference) could not be
opened or read, 17 the output could not be written; for a URL, 18 the
storage could not be reached, 19 it refused access, 20 it was lost, 21 it
did not answer within the timeout.

The manual: man oxelcheck
)");
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);

  // The version macro is joined to the literals around it, so the build has to define it as a
  // quoted string.
  const ProgramResult version = runProgram({.args = {"--version"}});
  EXPECT_EQ(version.out, "oxelcheck " OXELCHECK_VERSION "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);

  // Written nowhere, they fail as the listing does.
  const ProgramResult lost = runProgram({.args = {"--help"}, .stdoutFile = "/dev/full"});
  // Writes to /dev/full fail with ENOSPC, which gives this message. The status is the 17 that the
  // help lists for output that could not be written, so even a text this short must have its write
  // checked.
  EXPECT_EQ(lost.err, "oxelcheck: write error: No space left on device\n");
  EXPECT_EQ(lost.status, 17);
}

/// Several megabytes of listing, and a path longer than any write.
std::string manyBlocks(const TempDir &dir, std::string &path) {
  // A fixed seed gives the same blocks in each run, so a failure can be repeated.
  std::uint64_t state = 42;
  // Two directories of 200 characters each, because a single name is commonly limited to 255
  // bytes; together they take the path past 400.
  path = dir.path() + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  std::filesystem::create_directories(path);
  path += "/run.dat";
  // The 77 bytes after the 24 blocks leave an incomplete block at the end. The stream is a
  // temporary, closed at the end of this statement, so the file is complete before a program opens
  // it.
  std::ofstream(path, std::ios::binary) << randomBlocks(state, 24) << std::string(77, 'x');
  return path;
}

TEST(Conventions, ListingIntoAFileIsTheListingIntoAPipe) {
  TempDir dir;
  std::string path;
  manyBlocks(dir, path);
  const ProgramResult piped = runProgram({.args = {"-f", path}});
  // More than 4 MiB, far beyond what a pipe holds by default, so the listing cannot go out in one
  // piece. A shorter one would prove little, hence the assertion that ends the test.
  ASSERT_GT(piped.out.size(), std::size_t{4} << 20);
  const std::string file = dir.path() + "/listing.txt";
  const ProgramResult toFile = runProgram({.args = {"-f", path}, .stdoutFile = file});
  // An empty string means no difference; comparing the listings directly would print megabytes on
  // failure.
  EXPECT_EQ(firstDifference(fileBytes(file), piped.out), "");
  EXPECT_EQ(toFile.status, 0);
  // And the check, whose report is small.
  const ProgramResult checked = runProgram({.args = {"--check", "-f", path}, .stdoutFile = file});
  // The report went into the file that held the listing, so the next comparison also fails if any
  // of the old contents remain.
  const ProgramResult checkedPiped = runProgram({.args = {"--check", "-f", path}});
  EXPECT_EQ(fileBytes(file), checkedPiped.out);
  // The same file that the listing ends with 0 gives 2 here, since the check found a problem in
  // it.
  EXPECT_EQ(checked.status, 2);
}

// With a non-blocking pipe and a reader that pauses, the pipe fills and a write can fail with
// EAGAIN or take only part of its bytes. The program has to wait and go on from the first byte not
// taken: a lost or repeated piece shows as a difference from the plain run, and giving up shows in
// the error text or the status.
TEST(Conventions, NonBlockingOutputWaitsForASlowReader) {
  TempDir dir;
  std::string path;
  manyBlocks(dir, path);
  const ProgramResult plain = runProgram({.args = {"-f", path}});
  const ProgramResult slow =
      runProgram({.args = {"-f", path}, .stdoutNonBlocking = true, .stdoutPauseMicros = 50});
  EXPECT_EQ(firstDifference(slow.out, plain.out), "");
  EXPECT_EQ(slow.err, "");
  EXPECT_EQ(slow.status, 0);
}

}  // namespace
