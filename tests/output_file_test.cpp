// The files the program writes besides its standard output: never the run
// file, whatever the name; whole or not at all; an older file kept when the
// new one fails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block_builder.h"
#include "run_program.h"

namespace {

/// The names in `path`, dot files included, sorted.
std::vector<std::string> names(const std::string &path) {
  std::vector<std::string> found;
  if (DIR *dir = opendir(path.c_str())) {
    while (const dirent *entry = readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") found.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(OutputFile, TheRunFileUnderAnyNameIsRefusedBeforeAnythingIsRead) {
  TempDir dir;
  const std::string run = fileBytes(SAMPLE_DIR "/run.dat");
  dir.write("x.dat", run);
  ASSERT_EQ(symlink("x.dat", (dir.path() + "/link.dat").c_str()), 0);
  ASSERT_EQ(link((dir.path() + "/x.dat").c_str(), (dir.path() + "/hard.dat").c_str()), 0);
  mkdir((dir.path() + "/sub").c_str(), 0755);
  struct Case {
    std::string page;
    std::string input;
  };
  const Case cases[] = {
      {"x.dat", "x.dat"},        {"./x.dat", "x.dat"}, {"sub/../x.dat", "x.dat"}, {"link.dat", "x.dat"},
      {"hard.dat", "x.dat"},     {"x.dat", "link.dat"}, {dir.path() + "/x.dat", "x.dat"},
  };
  for (const Case &c : cases) {
    for (const char *form : {"--html=", "--json --html="}) {
      SCOPED_TRACE("--html=" + c.page + " -f " + c.input + " " + form);
      std::vector<std::string> args = {"--check"};
      if (std::string(form) == "--json --html=") args.push_back("--json");
      args.push_back("--html=" + c.page);
      args.insert(args.end(), {"-f", c.input});
      const ProgramResult result = runProgram({.args = args, .workDir = dir.path()});
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "oxelcheck: " + c.page + ": is the input file " + c.input + ": not written over\n");
      EXPECT_EQ(result.status, 17);
      EXPECT_EQ(fileBytes(dir.path() + "/x.dat"), run);
    }
  }
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"hard.dat", "link.dat", "sub", "x.dat"}));
}

TEST(OutputFile, StandardOutputIntoTheRunFileIsRefused) {
  // `oxelcheck -f run.dat >> run.dat` would list the run into itself for ever.
  TempDir dir;
  const std::string run = fileBytes(SAMPLE_DIR "/run.dat");
  const std::string path = dir.write("run.dat", run);
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-f", "run.dat"},
                                               std::vector<std::string>{"--check", "-f", "run.dat"},
                                               std::vector<std::string>{"--check", "--json", "-f", "./run.dat"}}) {
    SCOPED_TRACE(commandLine(args));
    const ProgramResult result = runProgram({.args = args, .workDir = dir.path(), .stdoutFile = path, .stdoutAppend = true});
    EXPECT_EQ(result.err, "oxelcheck: standard output: is the input file " + args.back() + ": not written over\n");
    EXPECT_EQ(result.status, 17);
    EXPECT_EQ(fileBytes(path), run);
  }
}

TEST(OutputFile, APageReplacesTheOldOneWholeAndKeepsItsPermissions) {
  TempDir dir;
  dir.write("run.dat", blockBytes({}));
  dir.write("page.html", "the old page\n");
  chmod((dir.path() + "/page.html").c_str(), 0640);
  ASSERT_EQ(symlink("page.html", (dir.path() + "/latest.html").c_str()), 0);
  const ProgramResult result =
      runProgram({.args = {"--check", "--html=latest.html", "-f", "run.dat"}, .workDir = dir.path()});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::string page = fileBytes(dir.path() + "/page.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
  struct stat status;
  ASSERT_EQ(lstat((dir.path() + "/page.html").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // The link still points at the page: the file it names was replaced, not the link.
  ASSERT_EQ(lstat((dir.path() + "/latest.html").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"latest.html", "page.html", "run.dat"}));
}

// A file system of 64 KiB that the test mounts, where it may.
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mountPoint = dir.path() + "/disk";
    mkdir(mountPoint.c_str(), 0755);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): the full disk is not tried";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount(mountPoint.c_str());
  }
  TempDir dir;
  std::string mountPoint;
  bool mounted = false;
};

TEST_F(SmallDisk, APageThatDoesNotFitLeavesTheOldOneAndNoTemporaryFile) {
  dir.write("run.dat", fileBytes(SAMPLE_DIR "/run.dat"));
  const std::string old = "the old page\n";
  dir.write("disk/page.html", old);
  // What is left of the disk is less than the sample's page.
  dir.write("disk/filler", std::string(52 * 1024, 'x'));
  const ProgramResult result =
      runProgram({.args = {"--check", "--html=disk/page.html", "-f", "run.dat"}, .workDir = dir.path()});
  // The report is written before the page is tried.
  EXPECT_EQ(result.out, runProgram({.args = {"--check", "-f", "run.dat"}, .workDir = dir.path()}).out);
  EXPECT_EQ(result.err, "oxelcheck: disk/page.html: No space left on device\n");
  EXPECT_EQ(result.status, 17);
  EXPECT_EQ(fileBytes(mountPoint + "/page.html"), old);
  EXPECT_EQ(names(mountPoint), (std::vector<std::string>{"filler", "page.html"}));
}

}  // namespace
