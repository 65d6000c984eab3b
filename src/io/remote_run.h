// A run read where it is stored: root:// or xroot:// (XRootD) and http:// or
// https://. A path that begins with one of these schemes is a URL; every
// other path is a file. The readers are a module, oxelcheck-remote.so, built
// where XRootD's client library or libcurl is found and loaded only when a
// URL is read (remote_loader.cpp), so that the listing and the check of a
// file load neither; the Python module links them in.
//
// Every failure is an errno, one a reason, so that each face names it as it
// names a file's: ECONNREFUSED or EHOSTUNREACH, the storage cannot be
// reached; ENOENT, the run is not there; EACCES, access refused;
// ECONNRESET, the storage was lost after the run was opened; ETIMEDOUT, a
// request had no answer within the timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

// The failure of a build without the readers, or whose module is missing.
inline constexpr int NoRemoteReads = -2;

// The checksums a storage keeps of a run, as it answers when asked.
struct StorageChecksums {
  bool asked = false;                    // the run is a URL and the storage was asked
  bool adler32Kept = false, crc32cKept = false;
  std::uint32_t adler32 = 0, crc32c = 0;
};

class RemoteRun {
 public:
  virtual ~RemoteRun() = default;
  /// The run's size when it was opened.
  virtual std::uint64_t size() const = 0;
  /// Reads the `n` bytes at `offset` into `into`, from any thread, in one
  /// request or a few: 0, an errno, or ShrankWhileRead (block_source.h)
  /// where the run ended first.
  virtual int readAt(std::uint64_t offset, void *into, std::size_t n) const = 0;
  /// The run's size now, asked of the storage: 0 or an errno.
  virtual int sizeNow(std::uint64_t &size) const = 0;
  /// Asks the storage for the checksums it keeps of the run; a storage
  /// that keeps none, or will not say, gives none.
  virtual StorageChecksums storageChecksums() const = 0;
};

// A URL's blocks asked for one at a time (the Python module's columns, by
// position on its threads): each is read with the piece of blocks around it,
// which the next asks find here, so that a request brings a megabyte, not a
// block. Safe from any thread.
class RemotePieces {
 public:
  static constexpr std::int64_t PieceBlocks = 16;
  static constexpr std::size_t Slots = 32;

  /// Block `number` of `run` into `into`: 0, an errno, or ShrankWhileRead (block_source.h).
  int readBlock(const RemoteRun &run, std::int64_t number, std::uint32_t *into);
  void clear();

 private:
  struct Piece {
    std::int64_t first = 0, blocks = 0;  // blocks from `first` held; none where blocks is 0
    std::uint64_t used = 0;              // when it last served, for the one to drop
    std::unique_ptr<std::uint32_t[]> words;
  };
  std::mutex lock_;
  Piece pieces_[Slots];
  std::uint64_t clock_ = 0;
};

/// True if `path` begins with root://, xroot://, http:// or https://.
bool isRunUrl(const char *path);

// What opens a URL: the module's oxelcheck_remote_open, or one linked in.
// Returns the run, or nullptr with `*error` set.
using RemoteOpener = RemoteRun *(*)(const char *url, unsigned timeoutSeconds, int *error);

/// Makes openRemoteRun use `opener` rather than load the module.
void useRemoteOpener(RemoteOpener opener);

/// Opens `url`, each request given up after `timeoutSeconds`; nullptr with
/// `error` set (NoRemoteReads where this build reads no URL).
std::unique_ptr<RemoteRun> openRemoteRun(const char *url, unsigned timeoutSeconds, int &error);

/// A checksum's value as a storage writes it: hexadecimal with or without
/// its leading zeros ("7627d587", "627d587", "0x0627d587"), or the four
/// bytes, most significant first, in base64 ("OrmjbA=="). False if neither.
bool parseStorageChecksum(std::string_view text, std::uint32_t &value);

// The timeout of every request to a storage, unless --timeout says.
inline constexpr unsigned DefaultRemoteTimeout = 60;
