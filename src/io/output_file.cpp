#include "io/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

/// One file: the same device and inode.
static bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isSameFile(const char *path, const struct stat &input) {
  struct stat output;
  return stat(path, &output) == 0 && sameFile(output, input);
}

bool isStandardOutput(const struct stat &input) {
  struct stat output;
  return fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) && sameFile(output, input);
}

// The temporary file being written, for a signal to remove: a run ended by
// SIGINT, SIGTERM or SIGHUP leaves no stray ".NAME.XXXXXX" beside the name.
static char Stray[4096];
static const int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

static void removeStrayAndDie(int signal) {
  if (Stray[0] != '\0') unlink(Stray);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

/// Removes `path` if a signal ends the run, where no other use of the
/// signal (following a run, which ends in order) has taken it; "" forgets it.
static void removeOnSignal(const char *path) {
  if (path[0] == '\0') {
    Stray[0] = '\0';
    return;
  }
  if (std::strlen(path) >= sizeof Stray) return;
  std::strcpy(Stray, path);
  for (const int s : EndingSignals) {
    struct sigaction now;
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) {
      struct sigaction action = {};
      action.sa_handler = removeStrayAndDie;
      sigemptyset(&action.sa_mask);
      sigaction(s, &action, nullptr);
    }
  }
}

/// Copies `text` into `into`; false if it does not fit.
template <std::size_t N>
static bool copyName(char (&into)[N], const char *text) {
  const std::size_t length = std::strlen(text);
  if (length >= N) return false;
  std::memcpy(into, text, length + 1);
  return true;
}

/// The permission bits of a new file: what the umask leaves of 0666.
static mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

int openOutputFile(const char *path, OutputFile &file) {
  file = OutputFile{};
  file.path = path;
  struct stat named;
  const bool exists = stat(path, &named) == 0;
  if (exists && !S_ISREG(named.st_mode)) {
    // A device, a FIFO or a terminal is written as it is: there is nothing
    // to rename over, and renaming over /dev/stdout would replace it.
    file.stream = std::fopen(path, "w");
    return file.stream != nullptr ? 0 : errno;
  }
  // Through a symlink the file it points to is replaced, not the link.
  char resolved[PATH_MAX];
  struct stat link;
  const bool symlink = lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
  if (symlink && (realpath(path, resolved) == nullptr || !isSameFile(resolved, named))) {
    // A link that names no path of the file (/proc/self/fd/N of a deleted
    // file): there is no name to rename over, so it is written as it is.
    file.stream = std::fopen(path, "w");
    return file.stream != nullptr ? 0 : errno;
  }
  if (!copyName(file.target, symlink ? resolved : path)) return ENAMETOOLONG;

  // ".NAME.XXXXXX" in the target's directory, so that the rename stays on one file system.
  const char *slash = std::strrchr(file.target, '/');
  const std::size_t directory = slash != nullptr ? static_cast<std::size_t>(slash - file.target) + 1 : 0;
  const char *name = file.target + directory;
  if (directory + 1 + std::strlen(name) + 7 >= sizeof file.temporary) return ENAMETOOLONG;
  std::memcpy(file.temporary, file.target, directory);
  char *p = file.temporary + directory;
  *p++ = '.';
  p = stpcpy(p, name);
  std::strcpy(p, ".XXXXXX");
  // A signal between the file's creation and the note of its name would
  // leave the file behind: it waits until both are done, then removes it.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (const int s : EndingSignals) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  const int fd = mkostemp(file.temporary, O_CLOEXEC);
  const int notCreated = errno;
  if (fd >= 0) removeOnSignal(file.temporary);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    file.temporary[0] = '\0';
    return notCreated;
  }
  // An older file keeps its permissions; a new one gets what the umask allows.
  (void)fchmod(fd, exists ? (named.st_mode & 07777) : newFileMode());
  file.stream = fdopen(fd, "w");
  if (file.stream == nullptr) {
    const int error = errno;
    close(fd);
    abandonOutputFile(file);
    return error;
  }
  return 0;
}

int openOutputName(const char *path, OutputFile &file) {
  struct stat named;
  if (stat(path, &named) == 0 && !S_ISREG(named.st_mode)) return EINVAL;
  const int error = openOutputFile(path, file);
  if (error != 0) return error;
  std::fclose(file.stream);
  file.stream = nullptr;
  file.byName = true;
  return 0;
}

int commitOutputFile(OutputFile &file) {
  int error = 0;
  if (file.byName) {
    // Written and closed by its writer: on disk before the name points at it.
    const int fd = open(file.temporary, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) error = errno;
    if (fd >= 0) close(fd);
  } else {
    if (std::fflush(file.stream) != 0 || std::ferror(file.stream) != 0) error = errno != 0 ? errno : EIO;
    // On disk before the name points at it: a crash after the rename must not
    // leave an empty file under the name.
    if (error == 0 && file.temporary[0] != '\0' && fsync(fileno(file.stream)) != 0) error = errno;
    if (std::fclose(file.stream) != 0 && error == 0) error = errno;
    file.stream = nullptr;
  }
  if (error == 0 && file.temporary[0] != '\0' && std::rename(file.temporary, file.target) != 0) error = errno;
  if (error != 0) {
    abandonOutputFile(file);
    return error;
  }
  file.temporary[0] = '\0';
  removeOnSignal("");
  return 0;
}

void abandonOutputFile(OutputFile &file) {
  if (file.stream != nullptr) std::fclose(file.stream);
  file.stream = nullptr;
  if (file.temporary[0] != '\0') unlink(file.temporary);
  file.temporary[0] = '\0';
  removeOnSignal("");
}
