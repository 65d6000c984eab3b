/*
 * Starts a program as a child process, feeds and drains its standard streams from one poll loop,
 * and reports its output and how it ended. runProgram opens every stream in the parent and forks;
 * execChild then puts the streams in place, applies the limits and the change of user, and calls
 * exec. The parent gives up its copies of the child's ends, loops until its own ends are closed,
 * and only then reaps the child. The rest serves such runs: temporary folders, copies of the
 * program another user can run, /proc readings of a running child, and the feeding of a FIFO.
 */
#include "run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

constexpr auto RunLimit = std::chrono::seconds(120);

// Runs in the forked child and never returns: it becomes the program or exits, with 126 if a
// preparation fails and 127 if exec does. The change of user comes after chdir, which may need the
// old rights, and drops groups before the user, since after setuid the process may no longer
// change them.
[[noreturn]] void execChild(const ProgramRun &run, int in, int out, int err) {
  // An ignored signal stays ignored across exec, and runProgram leaves SIGPIPE ignored in the
  // parent, so without this the program would inherit that.
  signal(SIGPIPE, SIG_DFL);
  // The copies dup2 makes do not carry close-on-exec, so these three survive exec while the
  // descriptors they came from close.
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (run.closedFd >= 0) close(run.closedFd);
  if (!run.workDir.empty() && chdir(run.workDir.c_str()) != 0) _exit(126);
  if (run.oneProcess) {
    // LeakSanitizer needs a thread of its own at the exit, which the limit denies.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  }
  // The signal mask survives exec, so the program starts with these signals blocked, besides those
  // the test itself had blocked.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : run.blockedSignals) sigaddset(&blocked, signal);
  if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) _exit(126);
  if (run.fileSizeLimit != 0) {
    // The write past the limit fails with EFBIG instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit alike, so an ordinary user's program cannot raise it again.
    const rlimit size = {run.fileSizeLimit, run.fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(126);
  }
  // Root may start threads past any limit, which binds another user; no
  // group of root's is kept: the child has only what nobody has.
  if ((run.oneProcess || run.asNobody) && getuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
    _exit(126);
  // The kernel counts processes per user, and the child itself already uses up the one allowed, so
  // any further thread or process is refused.
  if (run.oneProcess) {
    const rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(126);
  }
  // The pointers lead into the strings of `run`, which live until exec replaces the process; execv
  // needs the null at the end.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(run.argv0.c_str()));
  for (const std::string &a : run.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(run.path.c_str(), argv.data());
  // Say why, or a child that could not start reads as one that failed.
  const int failed = errno;
  // errno was saved first because the calls that build this text may change it. Standard error is
  // already the redirected one, so the message ends up where the program's own errors would.
  const std::string why = "run_program: cannot run " + run.path + (getuid() == 65534 ? " as user nobody" : "") + ": " +
                          std::strerror(failed) + (failed == EACCES ? " (copyProgramInto an OpenDir)" : "") + "\n";
  if (write(STDERR_FILENO, why.data(), why.size()) < 0) _exit(127);
  // _exit, not exit: the forked copy must not run the test binary's exit handlers or flush its
  // inherited stdio buffers a second time.
  _exit(127);
}

/// Fills the pipe whose writing end is `fd`, made 1 MiB, but for `room`
/// bytes, with lines of 'x'.
void fillPipe(int fd, std::size_t room) {
  constexpr int Size = 1024 * 1024;
  // The call returns the size the kernel really set; with any other size the count of free bytes
  // would be wrong.
  if (fcntl(fd, F_SETPIPE_SZ, Size) != Size) throw std::runtime_error("cannot make the pipe 1 MiB");
  const int flags = fcntl(fd, F_GETFL);
  // Nobody reads yet, so a blocking write to a full pipe would hang here. The flags are shared
  // with the child's end and are therefore put back below.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string line(4095, 'x');
  line += '\n';
  // Whole pages first; then the rest a byte at a time, for the pages' ends.
  std::size_t filled = 0;
  // With `room` 100, 255 lines of 4,096 bytes go in (1,044,480) and the tail is the remaining
  // 3,996; with 0, 256 lines fill the pipe and no tail is left.
  while (filled + line.size() + room <= Size && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
    filled += line.size();
  std::string tail(Size - room - filled, 'x');
  if (!tail.empty()) tail.back() = '\n';
  for (char c : tail)
    if (write(fd, &c, 1) != 1) break;
  fcntl(fd, F_SETFL, flags);
}

void makePipe(int fds[2]) {
  // Without close-on-exec the child would keep the writing end of its own standard input and never
  // see its end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

// `input` goes before `inputFile`, and a terminal before `stderrFile`. Files are opened here,
// before the child's chdir, so relative names count from the test's own folder, not from
// `workDir`.
ProgramResult runProgram(const ProgramRun &run) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2];
  int in = -1, out = -1;
  if (run.input) {
    makePipe(inPipe);
    in = inPipe[0];
  } else if (!run.inputFile.empty()) {
    in = open(run.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + run.inputFile);
  } else {
    in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (!run.stdoutFile.empty()) {
    out = open(run.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (run.stdoutAppend ? O_APPEND : O_TRUNC), 0644);
    if (out < 0) throw std::runtime_error("cannot open " + run.stdoutFile);
  } else {
    makePipe(outPipe);
    out = outPipe[1];
    // A status flag of the pipe itself: the child's end is non-blocking too.
    if (run.stdoutNonBlocking) fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
    // Filled before the fork, so the program meets a full pipe at its very first write.
    if (run.stdoutFilled) fillPipe(out, run.stdoutRoom);
  }
  if (run.stderrTerminal) {
    // The parent reads the terminal's master side as it would a pipe. A
    // window wide enough for any progress line, which is cut to the width.
    winsize window{};
    window.ws_row = 24;
    window.ws_col = 250;
    if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, &window) != 0) throw std::runtime_error("openpty failed");
    // openpty takes no flags, so close-on-exec is set afterwards.
    fcntl(errPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(errPipe[1], F_SETFD, FD_CLOEXEC);
  } else if (!run.stderrFile.empty()) {
    // There is no reading end: the loop below skips standard error and `err` stays empty.
    errPipe[0] = -1;
    errPipe[1] = open(run.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (errPipe[1] < 0) throw std::runtime_error("cannot open " + run.stderrFile);
  } else {
    makePipe(errPipe);
  }

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) execChild(run, in, out, errPipe[1]);
  // While the parent held a writing end open, its reads would never come to the end of the child's
  // output.
  close(in);
  close(out);
  close(errPipe[1]);
  std::thread beside;
  if (run.alongside) beside = std::thread(run.alongside, pid);

  ProgramResult result;
  // From here on -1 means that this stream is finished or was never the parent's; the loop runs
  // until all three are.
  int inFd = run.input ? inPipe[1] : -1;
  int outFd = run.stdoutFile.empty() ? outPipe[0] : -1;
  int errFd = errPipe[0];
  std::size_t inputDone = 0;
  // A blocking write could wait for a child that is itself waiting for its output to be read, and
  // neither would go on.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + RunLimit;
  // Writing a pipe whose reader is gone must not end the test itself.
  signal(SIGPIPE, SIG_IGN);
  while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
    // Closing is what tells the child its input has ended; an empty input is closed on the first
    // pass.
    if (inFd >= 0 && inputDone == run.input->size()) {
      close(inFd);
      inFd = -1;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be blocked or caught, so this works whatever `blockedSignals` holds; the
      // result then shows the signal and status -1.
      kill(pid, SIGKILL);
      break;
    }
    // A filled pipe waits for standard error to close, taken as the sign that the program has
    // ended. `stdoutStall` is checked between reads, so with 1 the first read may still bring up
    // to 65,536 bytes.
    const bool stalled = (run.stdoutStall != 0 && result.outBytes >= run.stdoutStall) || (run.stdoutFilled && errFd >= 0);
    if (stalled && errFd < 0 && outFd >= 0 && !run.stdoutFilled) {
      // The child is gone (its standard error closed): the stalled pipe is read no more.
      close(outFd);
      outFd = -1;
      continue;
    }
    // poll passes over a negative descriptor and leaves its revents 0, which is how finished and
    // stalled streams are left out.
    pollfd fds[3] = {{inFd, POLLOUT, 0}, {stalled ? -1 : outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    // The wait ends after a second at most, so that the deadline is looked at even when nothing
    // moves.
    if (poll(fds, 3, 1000) < 0) continue;
    if (inFd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      std::size_t piece = run.input->size() - inputDone;
      if (run.inputPiece != 0 && piece > run.inputPiece) piece = run.inputPiece;
      const ssize_t n = write(inFd, run.input->data() + inputDone, piece);
      if (n > 0) {
        inputDone += static_cast<std::size_t>(n);
        // Hand the reader a few bytes at a time, not a full pipe.
        if (run.inputPiece != 0) usleep(20);
      } else if (n < 0 && errno != EAGAIN) {
        // The reader is gone: the rest counts as written, and the next pass closes the pipe.
        inputDone = run.input->size();
      }
    }
    char buffer[65536];
    for (int i = 1; i < 3; ++i) {
      int &fd = i == 1 ? outFd : errFd;
      // Tests the polled descriptor, not `fd`: a stalled output is still open but must not be
      // read. A hang-up is read too, since the read that finds the end closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (i == 1 && run.stdoutPauseMicros != 0) usleep(run.stdoutPauseMicros);
      const ssize_t n = read(fd, buffer, i == 1 && run.stdoutPauseMicros != 0 ? 4096 : sizeof buffer);
      // A terminal's master side reports the end as an error (EIO) rather than as 0 bytes, so both
      // count as the end.
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
      std::string &text = i == 1 ? result.out : result.err;
      text.append(buffer, static_cast<std::size_t>(n));
      if (i == 1) {
        result.outBytes += static_cast<std::size_t>(n);
        // Cutting only past twice the tail avoids moving the text at every read: with a tail of
        // 100, 200 bytes stay and 201 become the last 100. The final cut follows after the loop.
        if (run.stdoutTail != 0 && text.size() > 2 * run.stdoutTail) text.erase(0, text.size() - run.stdoutTail);
      }
      if (i == 1 && run.onOutput) run.onOutput(text);
      if (i == 1 && run.stdoutLimit != 0 && text.size() >= run.stdoutLimit) {
        // With the reading end closed, the program's next write meets a broken pipe.
        close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) close(fd);
  if (run.stdoutTail != 0 && result.out.size() > run.stdoutTail)
    result.out.erase(0, result.out.size() - run.stdoutTail);
  // The child stays a zombie until the thread beside it is done, so that a
  // signal it sends can never reach another process that took the pid.
  siginfo_t exited;
  waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT);
  // A std::thread destroyed while still joinable would terminate the test.
  if (beside.joinable()) beside.join();
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "oxelcheck-test-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's, so the pattern itself becomes the path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
  const std::string file = path_ + "/" + name;
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before its path is returned. An existing file of that name is replaced.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

OpenDir::OpenDir() {
  chmod(dir_.path().c_str(), 0755);
  // Only root's children change user; then every folder above must let others through.
  if (getuid() != 0) return;
  for (std::filesystem::path up = std::filesystem::path(dir_.path()).parent_path(); closed_.empty();
       up = up.parent_path()) {
    struct stat folder;
    if (stat(up.c_str(), &folder) != 0 || (folder.st_mode & S_IXOTH) == 0)
      closed_ = "user nobody cannot reach " + dir_.path() + ": " + up.string() +
                " is closed to others (TMPDIR names a private folder?)";
    // The root's parent is the root itself, so without this the loop would not end when every
    // folder is open.
    if (up == up.root_path()) break;
  }
}

std::string OpenDir::write(const std::string &name, const std::string &bytes) const {
  const std::string file = dir_.write(name, bytes);
  // Set explicitly, since the umask may have taken the others' right to read.
  chmod(file.c_str(), 0644);
  return file;
}

// The places that show a command become RUN first, while `path` can still be found in them; what
// is left of it then becomes `name`.
std::string reportAsPiped(std::string report, const std::string &path, const std::string &name) {
  auto replaceAll = [&](const std::string &from, const std::string &to) {
    // Going on behind the inserted text keeps a `to` that contains `from` from being replaced
    // again without end.
    for (std::size_t at = 0; (at = report.find(from, at)) != std::string::npos; at += to.size()) report.replace(at, from.size(), to);
  };
  replaceAll(" -f " + path + " |", " -f RUN |");
  replaceAll("--modules -f " + path + "\n", "--modules -f RUN\n");
  if (const std::size_t road = report.find("\nTo see the first place ("); road != std::string::npos) {
    const std::size_t colon = report.find("):\n", road);
    if (colon != std::string::npos) report.replace(colon, 3, ") in RUN, the file piped in:\n");
    const std::size_t xxd = report.find(" " + path + "\n", road);
    if (report.find("\n  xxd -s ", road) != std::string::npos && xxd != std::string::npos)
      report.replace(xxd, path.size() + 2, " RUN\n");
  }
  replaceAll(path, name);
  const std::size_t size = report.find("\n  size      ");
  // Both labels are 13 characters with the newline, so the column after them stays in place.
  if (size != std::string::npos) report.replace(size, 13, "\n  bytes read");
  return report;
}

std::string commandLine(const std::vector<std::string> &args) {
  std::string line = "oxelcheck";
  for (const std::string &a : args) line += " " + a;
  return line;
}

std::string usageText(const std::string &argv0) {
  return "Usage\n" + argv0 + " -f [file path name]\n\tfile path name is file name used to read data\n";
}

int descriptorOf(pid_t pid, const std::string &path) {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    // The kernel gives the resolved absolute path, so `path` must be written that way to match.
    if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return std::stoi(entry.path().filename());
  }
  return -1;
}

std::uint64_t bytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a key and a number. rchar counts what read calls returned, from pipes and the
  // page cache too, not only from disk.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

std::uint64_t readOffsetOf(pid_t pid, const std::string &path) {
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return 0;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::uint64_t furthest = 0;
  std::error_code ignored;  // a process that ends, a descriptor that closes meanwhile
  for (const auto &fd : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
    struct stat open;
    // Compared by device and inode, so the file is recognised under whatever name the process
    // opened it.
    if (stat(fd.path().c_str(), &open) != 0 || open.st_dev != file.st_dev || open.st_ino != file.st_ino) continue;
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    std::string key;
    std::uint64_t value = 0;
    while (info >> key >> value)
      if (key == "pos:") furthest = std::max(furthest, value);
  }
  return furthest;
}

// Must stay the same user as the one execChild changes to.
uid_t childUser() { return getuid() == 0 ? 65534 : getuid(); }

std::string copyProgramInto(const std::string &folder) {
  const std::filesystem::path program = OXELCHECK_PATH;
  const std::filesystem::path module = program.parent_path() / "oxelcheck-hdf5.so";
  for (const std::filesystem::path &file : {program, module}) {
    // The module is optional; it is looked for beside the program and copied beside the copy.
    if (!std::filesystem::exists(file)) continue;
    const std::string copy = folder + "/" + file.filename().string();
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
  }
  chmod(folder.c_str(), 0755);
  return folder + "/" + program.filename().string();
}

void makeSparseFile(const std::string &path, std::uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate extends the file without writing, and the hole reads as zeros.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make " + path);
  close(fd);
}

std::string fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that cannot be opened gives "", just as an empty one does.
  bytes << in.rdbuf();
  return bytes.str();
}

// The thread holds `bytes` by reference, so the caller must keep it alive until join; `fifo` is
// copied. `piece` must not be 0, or the loop would not advance.
std::thread feedFifo(const std::string &fifo, const std::string &bytes, std::size_t piece) {
  return std::thread([fifo, &bytes, piece] {
    // Without a reader a non-blocking open fails: wait for the program, but
    // not for ever if it never opens the FIFO.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 10000; ++tries) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(1000);
    }
    // Back to blocking, so that a write waits for room in the FIFO instead of failing when it is
    // full.
    if (fd >= 0) fcntl(fd, F_SETFL, 0);
    for (std::size_t at = 0; fd >= 0 && at < bytes.size(); at += piece) {
      if (write(fd, bytes.data() + at, std::min(piece, bytes.size() - at)) < 0) break;
      // About one pause per 4,096 bytes: with pieces of 1,000 it comes after those at 0, 5,000 and
      // 9,000.
      if (at % 4096 < piece) usleep(100);  // let the reader catch up and see short reads
    }
    if (fd >= 0) close(fd);
  });
}
