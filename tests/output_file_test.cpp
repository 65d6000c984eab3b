// The files the program writes besides its standard output: never the run
// file, whatever the name; whole or not at all; an older file kept when the
// new one fails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "block_builder.h"
#include "io/output_file.h"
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

bool hasHdf5Module() {
  const std::string program = OXELCHECK_PATH;
  return access((program.substr(0, program.rfind('/')) + "/oxelcheck-hdf5.so").c_str(), R_OK) == 0;
}

// A file the program writes by name: the page, or the HDF5 file.
struct Output {
  std::string option;  // "--html=" or "--hdf5="
  std::string head;    // how a whole file of it begins
};

/// The page and, where this build has the module, the HDF5 file.
std::vector<Output> outputs() {
  std::vector<Output> all = {{"--html=", "<!DOCTYPE html>\n"}};
  if (hasHdf5Module()) all.push_back({"--hdf5=", "\x89HDF\r\n\x1a\n"});
  return all;
}

/// The check of run.dat, with `output` written to `file`.
std::vector<std::string> writing(const Output &output, const std::string &file) {
  return {"--check", output.option + file, "-f", "run.dat"};
}

/// The start of the file `path`, as long as `head`.
std::string headOf(const std::string &path, const std::string &head) { return fileBytes(path).substr(0, head.size()); }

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

TEST(OutputFile, StandardOutputOrErrorIntoTheRunFileIsRefused) {
  // `oxelcheck -f run.dat >> run.dat` would list the run into itself for
  // ever; `2>> run.dat` would append progress and messages to it.
  TempDir dir;
  const std::string run = fileBytes(SAMPLE_DIR "/run.dat");
  const std::string path = dir.write("run.dat", run);
  std::vector<std::vector<std::string>> commands = {
      {"-f", "run.dat"}, {"--check", "-f", "run.dat"}, {"--check", "--json", "-f", "./run.dat"},
      {"--check", "--progress", "-f", "run.dat"},
      // Malformed: the usage text is not appended to the run either.
      {"-f", "run.dat", "--bogus"}};
  if (hasHdf5Module()) commands.push_back({"--hdf5=run.h5", "-f", "run.dat"});
  for (const std::vector<std::string> &args : commands) {
    for (const bool error : {false, true}) {
      if (!error && args.back() == "--bogus") continue;
      SCOPED_TRACE(commandLine(args) + (error ? " 2>> run.dat" : " >> run.dat"));
      dir.write("run.dat", run);
      ProgramRun program{.args = args, .workDir = dir.path()};
      if (error) {
        program.stderrFile = path;
      } else {
        program.stdoutFile = path;
        program.stdoutAppend = true;
      }
      const ProgramResult result = runProgram(program);
      EXPECT_EQ(result.out, "");
      // Said on standard error, unless that is the run: then the status alone says it.
      const std::string input = args[std::find(args.begin(), args.end(), "-f") - args.begin() + 1];
      const std::string refused = "oxelcheck: standard output: is the input file " + input + ": not written over\n";
      EXPECT_EQ(result.err, error ? "" : refused);
      EXPECT_EQ(result.status, 17);
      EXPECT_EQ(fileBytes(path).size(), run.size());
      EXPECT_TRUE(fileBytes(path) == run);
    }
  }
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"run.dat"}));
}

struct SharedCase {
  std::vector<std::string> args;
  std::string stream;  // "out" or "err": standard output or error appended to x; empty: neither
  std::string err;     // what is said, on standard error (appended to x for "err")
};

TEST(OutputFile, TwoOutputsInOneFileAreRefusedBeforeAnythingIsRead) {
  const std::string Shared = ": one would replace the other\n";
  const SharedCase cases[] = {
      {{"--check", "--html=x", "--hdf5=x"}, "", "oxelcheck: x: is also the page" + Shared},
      {{"--check", "--html=x", "--hdf5=hard"}, "", "oxelcheck: hard: is also the page" + Shared},
      {{"--check", "--html=link", "--hdf5=./x"}, "", "oxelcheck: ./x: is also the page" + Shared},
      // Neither there yet: the same name once resolved.
      {{"--check", "--html=new.x", "--hdf5=sub/../new.x"}, "", "oxelcheck: sub/../new.x: is also the page" + Shared},
      {{"--check", "--html=dangling", "--hdf5=new.x"}, "", "oxelcheck: new.x: is also the page" + Shared},
      {{"--check", "--hdf5=x"}, "out", "oxelcheck: x: is also standard output" + Shared},
      {{"--hdf5=hard"}, "out", "oxelcheck: hard: is also standard output" + Shared},
      {{"--check", "--html=link"}, "out", "oxelcheck: link: is also standard output" + Shared},
      {{"--check", "--json", "--html=x"}, "out", "oxelcheck: x: is also standard output" + Shared},
      {{"--check", "--html=x"}, "err", "oxelcheck: x: is also standard error" + Shared},
      {{"--check", "--hdf5=link"}, "err", "oxelcheck: link: is also standard error" + Shared},
  };
  const std::string old = "the old file\n";
  for (const SharedCase &c : cases) {
    const bool hdf5 =
        std::any_of(c.args.begin(), c.args.end(), [](const std::string &a) { return a.rfind("--hdf5", 0) == 0; });
    if (hdf5 && !hasHdf5Module()) continue;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f", "run.dat"});
    SCOPED_TRACE(commandLine(args) + (c.stream == "out" ? " >> x" : c.stream == "err" ? " 2>> x" : ""));
    TempDir dir;
    dir.write("run.dat", blockBytes({}));
    const std::string x = dir.write("x", old);
    mkdir((dir.path() + "/sub").c_str(), 0755);
    ASSERT_EQ(link(x.c_str(), (dir.path() + "/hard").c_str()), 0);
    ASSERT_EQ(symlink("x", (dir.path() + "/link").c_str()), 0);
    ASSERT_EQ(symlink("new.x", (dir.path() + "/dangling").c_str()), 0);
    ProgramRun program{.args = args, .workDir = dir.path()};
    if (c.stream == "out") {
      program.stdoutFile = x;
      program.stdoutAppend = true;
    }
    if (c.stream == "err") program.stderrFile = x;
    const ProgramResult result = runProgram(program);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.stream == "err" ? "" : c.err);
    EXPECT_EQ(result.status, 17);
    EXPECT_EQ(fileBytes(x), c.stream == "err" ? old + c.err : old);
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"dangling", "hard", "link", "run.dat", "sub", "x"}));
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

TEST(OutputFile, AnOlderReadOnlyFileIsReplacedForItsOwnerAndKeepsItsMode) {
  for (const Output &output : outputs()) {
    SCOPED_TRACE(output.option);
    OpenDir dir;
    if (!dir.closed().empty()) GTEST_SKIP() << dir.closed();
    mkdir((dir.path() + "/bin").c_str(), 0755);
    const std::string program = copyProgramInto(dir.path() + "/bin");
    chmod(dir.write("run.dat", blockBytes({})).c_str(), 0644);
    const std::string old = dir.write("out", "the old file\n");
    chmod(old.c_str(), 0444);
    // The owner of the file and of its folder, who is not root: root could
    // write a file of mode 0444 anyway.
    ASSERT_EQ(chown(dir.path().c_str(), childUser(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown(old.c_str(), childUser(), static_cast<gid_t>(-1)), 0);
    const ProgramResult result =
        runProgram({.path = program, .args = writing(output, "out"), .workDir = dir.path(), .asNobody = true});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(headOf(old, output.head), output.head);
    struct stat status;
    ASSERT_EQ(stat(old.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0444u);
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"bin", "out", "run.dat"}));
  }
}

struct DanglingCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> links;  // each link and what it points to
  std::string written;                                     // the file written; empty: refused
  std::string err;                                         // then this, with status 17
};

TEST(OutputFile, ADanglingSymlinkIsWrittenAtItsTargetOrRefusedLeavingNothing) {
  // The name the user gives is "out", a link to a file not there yet.
  const DanglingCase cases[] = {
      {"to a name beside it", {{"out", "new.x"}}, "new.x", ""},
      {"into a folder", {{"out", "sub/new.x"}}, "sub/new.x", ""},
      {"by an absolute path", {{"out", "ABSOLUTE/abs.x"}}, "abs.x", ""},
      {"through another link", {{"out", "sub/hop"}, {"sub/hop", "far.x"}}, "sub/far.x", ""},
      {"into no folder", {{"out", "nowhere/new.x"}}, "", "oxelcheck: out: No such file or directory\n"},
      {"a loop", {{"out", "loop"}, {"loop", "out"}}, "", "oxelcheck: out: Too many levels of symbolic links\n"},
  };
  for (const Output &output : outputs()) {
    for (const DanglingCase &c : cases) {
      SCOPED_TRACE(output.option + " " + c.name);
      TempDir dir;
      dir.write("run.dat", blockBytes({}));
      mkdir((dir.path() + "/sub").c_str(), 0755);
      std::vector<std::string> top = {"run.dat", "sub"}, sub;
      for (const auto &[link, to] : c.links) {
        std::string target = to;
        if (target.rfind("ABSOLUTE", 0) == 0) target.replace(0, 8, dir.path());
        ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/" + link).c_str()), 0);
        (link.rfind("sub/", 0) == 0 ? sub : top).push_back(link.substr(link.rfind('/') + 1));
      }
      if (!c.written.empty())
        (c.written.rfind("sub/", 0) == 0 ? sub : top).push_back(c.written.substr(c.written.rfind('/') + 1));
      std::sort(top.begin(), top.end());
      std::sort(sub.begin(), sub.end());
      const ProgramResult result = runProgram({.args = writing(output, "out"), .workDir = dir.path()});
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.status, c.written.empty() ? 17 : 0);
      if (!c.written.empty()) {
        EXPECT_EQ(headOf(dir.path() + "/" + c.written, output.head), output.head);
      }
      struct stat status;
      ASSERT_EQ(lstat((dir.path() + "/out").c_str(), &status), 0);
      EXPECT_TRUE(S_ISLNK(status.st_mode));
      // Nothing else: no temporary file, no empty file at the link's end.
      EXPECT_EQ(names(dir.path()), top);
      EXPECT_EQ(names(dir.path() + "/sub"), sub);
    }
  }
}

TEST(OutputFile, TemporaryFilesOfWritersThatAreGoneAreRemovedAndNoOthers) {
  // A process id that cannot be one: past the largest the system gives.
  long pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  ASSERT_GT(pidMax, 0);
  const std::string gone = std::to_string(pidMax + 1), alive = std::to_string(getpid());
  for (const Output &output : outputs()) {
    SCOPED_TRACE(output.option);
    TempDir dir;
    dir.write("run.dat", blockBytes({}));
    const std::string stray = ".out." + gone + ".a1B2c3";
    const std::vector<std::string> others = {
        ".out." + alive + ".a1B2c3",   // its writer is still at work
        ".out.a1B2c3",                 // no process id to tell
        ".out." + gone + ".a1B2c3d",   // not what the program makes
        ".out." + gone + ".a1B2c",     //
        ".out.x" + gone + ".a1B2c3",   //
        "out." + gone + ".a1B2c3",     //
        ".out2." + gone + ".a1B2c3",   // another name's
        ".out." + gone + ".Link00",    // a symlink, not a file
        ".out." + gone + ".Other0",    // another user's, where there is one to be
    };
    dir.write(stray, "half a file");
    for (const std::string &name : others)
      if (name != others[7]) dir.write(name, "not ours to remove");
    ASSERT_EQ(symlink("run.dat", (dir.path() + "/" + others[7]).c_str()), 0);
    if (getuid() == 0) {
      ASSERT_EQ(chown((dir.path() + "/" + others[8]).c_str(), 65534, 65534), 0);
    }
    const ProgramResult result = runProgram({.args = writing(output, "out"), .workDir = dir.path()});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(headOf(dir.path() + "/out", output.head), output.head);
    std::vector<std::string> left = others;
    // Where the test is not root, the file meant as another user's is its own: removed.
    if (getuid() != 0) left.erase(std::find(left.begin(), left.end(), others[8]));
    left.insert(left.end(), {"out", "run.dat"});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(dir.path()), left);
  }
}

TEST(OutputFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  // The child may write no file past 4 KiB, less than either output of the
  // sample: the write fails as on a full disk, wherever the test runs.
  for (const Output &output : outputs()) {
    for (const bool check : {true, false}) {
      if (!check && output.option == "--html=") continue;
      SCOPED_TRACE(output.option + (check ? " with --check" : ""));
      TempDir dir;
      dir.write("run.dat", fileBytes(SAMPLE_DIR "/run.dat"));
      const std::string old = "the old file\n";
      dir.write("out", old);
      std::vector<std::string> args = writing(output, "out");
      if (!check) args.erase(args.begin());
      const ProgramResult result = runProgram({.args = args, .workDir = dir.path(), .fileSizeLimit = 4096});
      // The report is written before the file is tried.
      EXPECT_EQ(result.out, check ? runProgram({.args = {"--check", "-f", "run.dat"}, .workDir = dir.path()}).out : "");
      EXPECT_EQ(result.err, "oxelcheck: out: File too large\n");
      EXPECT_EQ(result.status, 17);
      EXPECT_EQ(fileBytes(dir.path() + "/out"), old);
      EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"out", "run.dat"}));
    }
  }
}

TEST(OutputFile, WithoutTheModuleHdf5IsRefusedBeforeAnythingIsWritten) {
  // The program alone, copied without the module beside it.
  TempDir dir;
  std::filesystem::copy_file(OXELCHECK_PATH, dir.path() + "/oxelcheck");
  dir.write("run.dat", blockBytes({}));
  const std::string old = dir.write("out.h5", "the old file\n");
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--hdf5=out.h5", "-f", "run.dat"},
                                                {"--check", "--hdf5=out.h5", "-f", "run.dat"},
                                                {"--hdf5-compression=9", "--hdf5=out.h5", "-f", "run.dat"}}) {
    SCOPED_TRACE(commandLine(args));
    const ProgramResult result = runProgram({.path = dir.path() + "/oxelcheck", .args = args, .workDir = dir.path()});
    EXPECT_EQ(result.out, "");
    // Each place the module was looked for, and why it is not there.
    const std::string beside = "oxelcheck: --hdf5: cannot load the HDF5 module: " + dir.path() +
                               "/oxelcheck-hdf5.so: cannot open shared object file: No such file or directory; ";
    EXPECT_EQ(result.err.substr(0, beside.size()), beside);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(fileBytes(old), "the old file\n");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"out.h5", "oxelcheck", "run.dat"}));
  }
}

// New files take what the umask leaves of 0666, every one of a run: the
// page and the HDF5 file made together, under a umask set in the child.
TEST(OutputFile, NewFilesOfOneRunTakeTheUmask) {
  TempDir dir;
  dir.write("run.dat", blockBytes({}));
  const struct {
    const char *umask;
    mode_t mode;
  } cases[] = {{"022", 0644}, {"027", 0640}, {"077", 0600}};
  std::vector<std::string> outputs = {"page.html"};
  std::vector<std::string> args = {"-c", "umask \"$0\" && exec \"$@\"", "", OXELCHECK_PATH, "--check", "--html=page.html"};
  if (OXELCHECK_HAS_HDF5) {
    outputs.push_back("run.h5");
    args.push_back("--hdf5=run.h5");
  }
  args.insert(args.end(), {"-f", "run.dat"});
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    for (const std::string &name : outputs) unlink((dir.path() + "/" + name).c_str());
    args[2] = c.umask;
    const ProgramResult result = runProgram({.path = "/bin/sh", .argv0 = "sh", .args = args, .workDir = dir.path()});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    for (const std::string &name : outputs) {
      struct stat status;
      ASSERT_EQ(stat((dir.path() + "/" + name).c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_mode & 07777, c.mode) << name;
    }
  }
}

}  // namespace

namespace {

// Every temporary file open when a signal ends the process is removed, not
// only the latest: a page renamed into place while the HDF5 file is still
// being written leaves the HDF5 file's temporary to be removed. In a child
// process, so that the signal ends only it.
TEST(OutputFile, ASignalRemovesEveryTemporaryFileStillOpen) {
  const struct {
    const char *name;
    std::vector<int> committed;  // of the outputs opened 0, 1, 2, in this order
  } cases[] = {
      {"three open", {}},
      {"the last renamed into place", {2}},
      {"the first renamed, then the last", {0, 2}},
      {"the middle one renamed", {1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      static OutputFile files[3];
      const std::string paths[3] = {dir.path() + "/a.h5", dir.path() + "/b.html", dir.path() + "/c.html"};
      for (int i = 0; i < 3; ++i)
        if (openOutputFile(paths[i].c_str(), files[i]) != 0) _exit(3);
      for (const int i : c.committed)
        if (commitOutputFile(files[i], false) != 0) _exit(4);
      if (write(ready[1], "!", 1) != 1) _exit(5);
      for (;;) pause();
    }
    close(ready[1]);
    char sign = 0;
    ASSERT_EQ(read(ready[0], &sign, 1), 1);
    close(ready[0]);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::vector<std::string> left;
    for (const int i : c.committed) left.push_back(std::string("abc").substr(static_cast<std::size_t>(i), 1) + (i == 0 ? ".h5" : ".html"));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(dir.path()), left);
  }
}

}  // namespace
