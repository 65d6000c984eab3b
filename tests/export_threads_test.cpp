// The HDF5 export where no thread can be had (a process limit): the calling
// thread walks, filters and writes it all, into the same bytes as the threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "block_builder.h"
#include "run_program.h"

namespace {

TEST(ExportThreads, NoThreadToBeHadWritesTheSameBytesOnTheCallingThread) {
  const std::string program = OXELCHECK_PATH;
  if (access((program.substr(0, program.rfind('/')) + "/oxelcheck-hdf5.so").c_str(), R_OK) != 0)
    GTEST_SKIP() << "this build has no HDF5 module";
  // Written into by the user the limited child runs as, who runs a copy of
  // the program and its module there: the build may sit in a private folder.
  OpenDir dir;
  if (!dir.closed().empty()) GTEST_SKIP() << dir.closed();
  chmod(dir.path().c_str(), 0777);
  mkdir((dir.path() + "/bin").c_str(), 0755);
  const std::string copy = copyProgramInto(dir.path() + "/bin");
  std::uint64_t state = 23;
  const std::string path = dir.write("run.dat", randomBlocks(state, 48) + std::string(300, '\1'));
  chmod(path.c_str(), 0644);
  for (const char *level : {"--hdf5-compression=1", "--hdf5-compression=0", "--hdf5-compression=6"}) {
    SCOPED_TRACE(level);
    const ProgramResult free =
        runProgram({.args = {"--threads=4", level, "--hdf5=free.h5", "-f", "run.dat"}, .workDir = dir.path()});
    ASSERT_EQ(free.status, 0) << free.err;
    const ProgramResult limited = runProgram({.path = copy,
                                              .args = {"--threads=4", level, "--hdf5=limited.h5", "-f", "run.dat"},
                                              .workDir = dir.path(),
                                              .oneProcess = true});
    EXPECT_EQ(limited.err, "");
    EXPECT_EQ(limited.status, 0);
    const std::string expected = fileBytes(dir.path() + "/free.h5");
    EXPECT_GT(expected.size(), 100000u);
    EXPECT_TRUE(fileBytes(dir.path() + "/limited.h5") == expected) << "the files differ";
  }
}

}  // namespace
