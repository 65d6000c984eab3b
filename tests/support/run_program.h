// Runs a program as a child process and collects what it did.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ProgramRun {
  std::string path = OXELCHECK_PATH;
  std::string argv0 = "oxelcheck";
  std::vector<std::string> args{};      // after argv[0]
  std::string workDir{};                // empty: the test's own
  std::optional<std::string> input{};   // standard input; none: /dev/null
  std::string inputFile{};              // standard input opened on this file instead
  // A child that runs as another user (nobody, where the test runs as root)
  // runs a copy of the program in an OpenDir: the build may sit in a folder
  // only its owner can enter.
  bool oneProcess = false;              // the child may create no thread or process (as nobody, if root)
  bool asNobody = false;                // the child runs as user nobody, where the test runs as root
  std::vector<int> blockedSignals{};    // blocked in the child, as a parent may leave them
  std::uint64_t fileSizeLimit = 0;      // no file past this many bytes: a write past it fails (EFBIG) (0: none)
  std::size_t inputPiece = 0;           // write the input this many bytes at a time (0: as fast as it goes)
  std::string stdoutFile{};             // standard output to this file instead of a pipe
  bool stdoutAppend = false;            // ... opened to append, not truncated
  std::size_t stdoutLimit = 0;          // close the pipe after this many bytes (0: read to the end)
  std::size_t stdoutStall = 0;          // stop reading after this many bytes, so the pipe fills (0: never)
  std::size_t stdoutTail = 0;           // keep only the last this many bytes of standard output (0: all)
  bool stderrTerminal = false;          // standard error is a pseudo-terminal, as when a person watches
  std::string stderrFile{};             // standard error appended to this file instead of a pipe
  bool stdoutNonBlocking = false;       // the pipe on standard output is left O_NONBLOCK ...
  unsigned stdoutPauseMicros = 0;       // ... and read with this pause between reads
  int closedFd = -1;                    // this standard descriptor (0, 1 or 2) is closed in the child
  // The pipe on standard output is made as large as a user may (1 MiB) and
  // filled before the program starts but for this many bytes, with lines
  // of 'x' (0: not filled); it is read only once the program has ended, so
  // `out` is the filling, then what the program wrote.
  std::size_t stdoutRoom = 0;
  bool stdoutFilled = false;
  // Called on the reading thread with all of standard output so far, after each read.
  std::function<void(const std::string &out)> onOutput{};
  std::function<void(pid_t)> alongside{};  // runs on a thread of its own while the program does
};

struct ProgramResult {
  std::string out;
  std::size_t outBytes = 0;  // all bytes written to the pipe, kept or not
  std::string err;
  int status = -1;   // exit status, -1 if ended by a signal
  int signal = 0;    // the signal that ended it
};

/// Runs `run` to the end; a child still running after two minutes is killed.
ProgramResult runProgram(const ProgramRun &run);

/// A fresh directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  /// Writes `bytes` to the file `name` in the directory; returns its path.
  std::string write(const std::string &name, const std::string &bytes) const;

 private:
  std::string path_;
};

/// A fresh directory that every user may enter and read (0755), for a child
/// that runs as another user (ProgramRun's oneProcess and asNobody): the
/// build and the test's own files may sit in a folder only their owner can
/// enter (a clone in /root or in a mktemp -d is 0700). Removed with
/// everything in it at destruction.
class OpenDir {
 public:
  OpenDir();
  const std::string &path() const { return dir_.path(); }
  /// Why a child that changes user cannot reach the directory (a folder
  /// above it closed to others), for the test to skip with; empty if it can
  /// or the child does not change user.
  const std::string &closed() const { return closed_; }
  /// Writes `bytes` to the file `name`, readable by all; returns its path.
  std::string write(const std::string &name, const std::string &bytes) const;

 private:
  TempDir dir_;
  std::string closed_;
};

/// The check's text report of the file `path` as it reads when the same
/// bytes come through a pipe or FIFO named `name`: the path, "bytes read" for
/// the size, and the way to a place shown in RUN, the file that was piped in.
std::string reportAsPiped(std::string report, const std::string &path, const std::string &name);

/// `args` as one line, for a trace that says which case failed.
std::string commandLine(const std::vector<std::string> &args);

/// The usage text that a malformed command line gets, for `argv0`.
std::string usageText(const std::string &argv0 = "oxelcheck");

/// The descriptor on which process `pid` holds `path` open, by the kernel's
/// table (/proc/PID/fd); -1 if it holds none.
int descriptorOf(pid_t pid, const std::string &path);

/// Bytes process `pid` has read so far, by the kernel's count (/proc/PID/io).
std::uint64_t bytesReadBy(pid_t pid);

/// How far process `pid` has read the file `path`: the largest read offset
/// of the descriptors it has open on that file (/proc/PID/fdinfo), 0 if none.
std::uint64_t readOffsetOf(pid_t pid, const std::string &path);

/// The user a child with asNobody runs as: nobody where the test runs as
/// root, else the test's own.
uid_t childUser();

/// Copies the built program (and its HDF5 module, where built) into `folder`,
/// an OpenDir or a folder in one, where another user can run it. Returns the
/// program's path there.
std::string copyProgramInto(const std::string &folder);

/// Makes `path` a file of `size` bytes that is one hole: no disk is used.
void makeSparseFile(const std::string &path, std::uint64_t size);

/// The bytes of the file `path`.
std::string fileBytes(const std::string &path);

/// Writes `bytes` into the FIFO `fifo`, `piece` bytes a write, on a thread
/// of its own, once a reader has opened it; join() the thread once the
/// reader is done. Gives up after ten seconds without a reader.
std::thread feedFifo(const std::string &fifo, const std::string &bytes, std::size_t piece);
