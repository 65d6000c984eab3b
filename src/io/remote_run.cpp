// Telling a URL from a file, a storage's checksum text, the pieces of a URL
// read for its single blocks, and loading the readers of URLs: the module
// beside the program (in the build) or in its library folder (installed),
// the first time a URL is read.
#include "io/remote_run.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "format/block_format.h"

namespace {

RemoteOpener Opener = nullptr;

#ifdef OXELCHECK_HAS_REMOTE_MODULE
/// The folder of the running program.
std::string programFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string whole(path, static_cast<std::size_t>(length));
  return whole.substr(0, whole.rfind('/'));
}
#endif

/// The module's opener, loaded once; nullptr where there is none.
RemoteOpener loadedOpener() {
#ifndef OXELCHECK_HAS_REMOTE_MODULE
  return nullptr;
#else
  static RemoteOpener loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string folder = programFolder();
    for (const std::string &path : {folder + "/oxelcheck-remote.so", folder + "/" OXELCHECK_REMOTE_FROM_PROGRAM}) {
      void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) continue;
      loaded = reinterpret_cast<RemoteOpener>(dlsym(module, "oxelcheck_remote_open"));
      if (loaded != nullptr) return;
    }
  });
  return loaded;
#endif
}

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

bool isRunUrl(const char *path) {
  for (const char *scheme : {"root://", "xroot://", "http://", "https://"})
    if (std::strncmp(path, scheme, std::strlen(scheme)) == 0) return true;
  return false;
}

void useRemoteOpener(RemoteOpener opener) { Opener = opener; }

std::unique_ptr<RemoteRun> openRemoteRun(const char *url, unsigned timeoutSeconds, int &error) {
  const RemoteOpener opener = Opener != nullptr ? Opener : loadedOpener();
  if (opener == nullptr) {
    error = NoRemoteReads;
    return nullptr;
  }
  error = 0;
  std::unique_ptr<RemoteRun> run(opener(url, timeoutSeconds, &error));
  if (run == nullptr && error == 0) error = EIO;
  return run;
}

bool parseStorageChecksum(std::string_view text, std::uint32_t &value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '"' || text.back() == '\0')) text.remove_suffix(1);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return false;
  // Hexadecimal: up to eight digits, leading zeros or not.
  bool hex = text.size() <= 8;
  for (char c : text) hex = hex && digit(c) >= 0;
  if (hex) {
    value = 0;
    for (char c : text) value = value << 4 | static_cast<std::uint32_t>(digit(c));
    return true;
  }
  // Base64 of four bytes: six digits, padded to eight with "==".
  std::string_view body = text;
  if (body.size() == 8 && body.substr(6) == "==") body = body.substr(0, 6);
  if (body.size() != 6) return false;
  std::uint64_t bits = 0;
  for (char c : body) {
    const int d = base64Digit(c);
    if (d < 0) return false;
    bits = bits << 6 | static_cast<std::uint64_t>(d);
  }
  // 36 bits: the four bytes, then four bits that must be zero.
  if ((bits & 0xf) != 0) return false;
  value = static_cast<std::uint32_t>(bits >> 4);
  return true;
}

void RemotePieces::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  for (Piece &piece : pieces_) piece = Piece{};
}

int RemotePieces::readBlock(const RemoteRun &run, std::int64_t number, std::uint32_t *into) {
  const std::int64_t first = (number - 1) / PieceBlocks * PieceBlocks + 1;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (Piece &piece : pieces_) {
      if (piece.blocks == 0 || piece.first != first || number >= first + piece.blocks) continue;
      piece.used = ++clock_;
      std::memcpy(into, piece.words.get() + static_cast<std::size_t>(number - first) * BlockWords, BlockSize);
      return 0;
    }
  }
  // The piece's blocks that the run holds whole; a block past them is asked alone.
  const std::int64_t whole = static_cast<std::int64_t>(run.size() / BlockSize);
  const std::int64_t blocks = std::min(PieceBlocks, whole - first + 1);
  if (number > whole || blocks <= 0 || number < 1) return run.readAt(blockOffset(number), into, BlockSize);
  // Read without the lock: two threads may read one piece, which costs only the read.
  auto words = std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(blocks) * BlockWords);
  if (const int error = run.readAt(blockOffset(first), words.get(), static_cast<std::size_t>(blocks) * BlockSize))
    return error;
  std::memcpy(into, words.get() + static_cast<std::size_t>(number - first) * BlockWords, BlockSize);
  std::lock_guard<std::mutex> hold(lock_);
  Piece *oldest = &pieces_[0];
  for (Piece &piece : pieces_)
    if (piece.used < oldest->used) oldest = &piece;
  *oldest = Piece{first, blocks, ++clock_, std::move(words)};
  return 0;
}
