#include "io/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

/// One file: the same device and inode.
static bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isSameFile(const char *path, const struct stat &input) {
  struct stat output;
  return stat(path, &output) == 0 && sameFile(output, input);
}

/// True if the descriptor `fd` is open on the regular file `file` describes.
static bool isOpenOn(int fd, const struct stat &file) {
  struct stat open;
  return fstat(fd, &open) == 0 && S_ISREG(open.st_mode) && sameFile(open, file);
}

bool isStandardOutput(const struct stat &input) { return isOpenOn(STDOUT_FILENO, input); }

bool isOpenOn(int fd, const char *path) {
  struct stat named;
  return stat(path, &named) == 0 && isOpenOn(fd, named);
}

// The temporary files being written, for a signal to remove: a run ended by
// SIGINT, SIGTERM or SIGHUP leaves no stray ".NAME.PID.XXXXXX" beside any
// name. One slot for each file open at once (the HDF5 file, the final page,
// the live page being rewritten, with room to spare); a slot is taken and
// given back with the ending signals blocked, so that the handler sees each
// name whole or empty. This is state a signal handler must reach.
static constexpr int StraySlots = 8;
static char Stray[StraySlots][4096];
static const int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
static std::mutex StrayLock;  // between the threads that write files, never taken by the handler

static void removeStraysAndDie(int signal) {
  for (const char *stray : Stray)
    if (stray[0] != '\0') unlink(stray);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

/// Notes `path` to be removed if a signal ends the run, where no other use
/// of the signal (following a run, which ends in order) has taken it; the
/// slot it took, or -1 where none is free. The caller blocks the ending
/// signals.
static int removeOnSignal(const char *path) {
  if (std::strlen(path) >= sizeof Stray[0]) return -1;
  std::lock_guard<std::mutex> hold(StrayLock);
  int slot = 0;
  while (slot < StraySlots && Stray[slot][0] != '\0') ++slot;
  if (slot == StraySlots) return -1;
  std::strcpy(Stray[slot], path);
  for (const int s : EndingSignals) {
    struct sigaction now;
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) {
      struct sigaction action = {};
      action.sa_handler = removeStraysAndDie;
      sigemptyset(&action.sa_mask);
      sigaction(s, &action, nullptr);
    }
  }
  return slot;
}

/// Forgets the temporary file of `file`: it is renamed or removed.
static void forgetOnSignal(OutputFile &file) {
  if (file.straySlot < 0) return;
  sigset_t ending, before;
  sigemptyset(&ending);
  for (const int s : EndingSignals) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  {
    std::lock_guard<std::mutex> hold(StrayLock);
    Stray[file.straySlot][0] = '\0';
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  file.straySlot = -1;
}

/// Copies `text` into `into`; false if it does not fit.
template <std::size_t N>
static bool copyName(char (&into)[N], const char *text) {
  const std::size_t length = std::strlen(text);
  if (length >= N) return false;
  std::memcpy(into, text, length + 1);
  return true;
}

/// Where the name `path` ends up, followed link by link (a relative link
/// from its own folder), into `into`: the name itself if it is no link, or
/// the name a dangling link ends at, which is where the file is made. 0, or
/// the errno of what failed.
static int linkEnd(const char *path, char (&into)[4096]) {
  // As many links as the system itself follows in one name.
  constexpr int MaxLinks = 40;
  if (!copyName(into, path)) return ENAMETOOLONG;
  for (int hop = 0; hop <= MaxLinks; ++hop) {
    struct stat status;
    if (lstat(into, &status) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(status.st_mode)) return 0;
    char to[4096];
    const ssize_t length = readlink(into, to, sizeof to - 1);
    if (length < 0) return errno;
    to[length] = '\0';
    const char *slash = std::strrchr(into, '/');
    const std::size_t folder = to[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash - into) + 1;
    if (folder + static_cast<std::size_t>(length) >= sizeof into) return ENAMETOOLONG;
    std::memcpy(into + folder, to, static_cast<std::size_t>(length) + 1);
  }
  return ELOOP;
}

// A temporary file is ".NAME.PID.XXXXXX": the writer's process id, then
// the six letters or digits that mkostemp chooses.
static constexpr std::size_t TemporaryLetters = 6;

/// The process id in `entry` if it is a temporary file's name of `name`
/// (".NAME.PID.XXXXXX"), else 0.
static pid_t temporaryWriter(const char *entry, const char *name) {
  const std::size_t length = std::strlen(name);
  if (entry[0] != '.' || std::strncmp(entry + 1, name, length) != 0 || entry[length + 1] != '.') return 0;
  const char *p = entry + length + 2;
  long pid = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    pid = pid * 10 + (*p - '0');
    if (pid > INT_MAX) return 0;
  }
  if (*p != '.' || std::strlen(p + 1) != TemporaryLetters) return 0;
  for (const char *c = p + 1; *c != '\0'; ++c)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z'))) return 0;
  return static_cast<pid_t>(pid);
}

/// Removes from `folder` the temporary files of `name` whose writer is
/// gone: a kill that nothing can catch (SIGKILL, a batch system's limit)
/// leaves its temporary file, which the next write beside the same name
/// takes away. Only regular files of our own user, named exactly as this
/// program names them, whose process no longer exists; never anything else.
static void removeStrays(const char *folder, const char *name) {
  DIR *dir = opendir(folder);
  if (dir == nullptr) return;
  const int fd = dirfd(dir);
  while (const dirent *entry = readdir(dir)) {
    const pid_t writer = temporaryWriter(entry->d_name, name);
    struct stat status;
    if (writer <= 0 || fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) continue;
    if (kill(writer, 0) != 0 && errno == ESRCH) (void)unlinkat(fd, entry->d_name, 0);
  }
  closedir(dir);
}

/// The whole name where `path`, which is not there yet, would be made: its
/// link's end, in its folder resolved. False if that cannot be told.
static bool whereMade(const char *path, char (&into)[4096]) {
  char end[4096];
  if (linkEnd(path, end) != 0) return false;
  char *slash = std::strrchr(end, '/');
  const char *name = slash != nullptr ? slash + 1 : end;
  if (slash != nullptr) *slash = '\0';
  char folder[PATH_MAX];
  if (realpath(slash == nullptr ? "." : slash == end ? "/" : end, folder) == nullptr) return false;
  const int length = std::snprintf(into, sizeof into, "%s/%s", folder, name);
  return length > 0 && static_cast<std::size_t>(length) < sizeof into;
}

bool isSameOutput(const char *a, const char *b) {
  struct stat atA, atB;
  const bool hasA = stat(a, &atA) == 0, hasB = stat(b, &atB) == 0;
  if (hasA || hasB) return hasA && hasB && sameFile(atA, atB);
  char madeA[4096], madeB[4096];
  return whereMade(a, madeA) && whereMade(b, madeB) && std::strcmp(madeA, madeB) == 0;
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
  if (symlink && exists && (realpath(path, resolved) == nullptr || !isSameFile(resolved, named))) {
    // A link that names no path of the file (/proc/self/fd/N of a deleted
    // file): there is no name to rename over, so it is written as it is.
    file.stream = std::fopen(path, "w");
    return file.stream != nullptr ? 0 : errno;
  }
  if (symlink && !exists) {
    // A dangling link: the file is made where it points, whole or not at
    // all, as over a file that is there.
    if (const int error = linkEnd(path, file.target)) return error;
  } else if (!copyName(file.target, symlink ? resolved : path)) {
    return ENAMETOOLONG;
  }

  // ".NAME.PID.XXXXXX" in the target's folder, so that the rename stays on
  // one file system; the process id tells a later write whether its writer
  // is still at work.
  const char *slash = std::strrchr(file.target, '/');
  const std::size_t folder = slash != nullptr ? static_cast<std::size_t>(slash - file.target) + 1 : 0;
  const char *name = file.target + folder;
  char letters[TemporaryLetters + 1];
  std::memset(letters, 'X', TemporaryLetters);
  letters[TemporaryLetters] = '\0';
  std::memcpy(file.temporary, file.target, folder);
  const std::size_t room = sizeof file.temporary - folder;
  const int length =
      std::snprintf(file.temporary + folder, room, ".%s.%ld.%s", name, static_cast<long>(getpid()), letters);
  if (length < 0 || static_cast<std::size_t>(length) >= room) {
    file.temporary[0] = '\0';
    return ENAMETOOLONG;
  }
  {
    char where[4096];
    std::memcpy(where, file.target, folder);
    std::strcpy(where + folder, ".");
    removeStrays(where, name);
  }
  // A signal between the file's creation and the note of its name would
  // leave the file behind: it waits until both are done, then removes it.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (const int s : EndingSignals) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  const int fd = mkostemp(file.temporary, O_CLOEXEC);
  const int notCreated = errno;
  if (fd >= 0) file.straySlot = removeOnSignal(file.temporary);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    file.temporary[0] = '\0';
    return notCreated;
  }
  // An older file keeps its permissions; a new one gets what the umask
  // allows. They are given when the file is whole (commitOutputFile): a
  // mode of 0444 would keep its writer from opening it by name.
  file.mode = exists ? (named.st_mode & 07777) : newFileMode();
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

int commitOutputFile(OutputFile &file, bool durable) {
  int error = 0;
  if (file.byName) {
    // Written and closed by its writer: on disk before the name points at it.
    const int fd = open(file.temporary, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, file.mode) != 0 || fsync(fd) != 0) error = errno;
    if (fd >= 0) close(fd);
  } else {
    if (std::fflush(file.stream) != 0 || std::ferror(file.stream) != 0) error = errno != 0 ? errno : EIO;
    // On disk before the name points at it: a crash after the rename must not
    // leave an empty file under the name.
    if (error == 0 && file.temporary[0] != '\0' &&
        (fchmod(fileno(file.stream), file.mode) != 0 || (durable && fsync(fileno(file.stream)) != 0)))
      error = errno;
    if (std::fclose(file.stream) != 0 && error == 0) error = errno;
    file.stream = nullptr;
  }
  if (error == 0 && file.temporary[0] != '\0' && std::rename(file.temporary, file.target) != 0) error = errno;
  if (error != 0) {
    abandonOutputFile(file);
    return error;
  }
  file.temporary[0] = '\0';
  forgetOnSignal(file);
  return 0;
}

void abandonOutputFile(OutputFile &file) {
  if (file.stream != nullptr) std::fclose(file.stream);
  file.stream = nullptr;
  if (file.temporary[0] != '\0') unlink(file.temporary);
  file.temporary[0] = '\0';
  forgetOnSignal(file);
}
