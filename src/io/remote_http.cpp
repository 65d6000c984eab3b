// A run read over HTTP(S) through libcurl: its size from a HEAD request,
// its bytes by range requests, each thread on a connection of its own
// (taken from a pool, kept open between requests), and the storage's
// checksums from the Digest header that Want-Digest asks for.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io/block_source.h"
#include "io/remote_readers.h"
#include "io/remote_run.h"

namespace {

// The most asked for in one range request.
constexpr std::size_t MaxRequest = 16u << 20;

/// The errno of a failed transfer; `opened`: the run was open, so a lost
/// connection is the storage lost, not one never reached.
int errnoOf(CURLcode code, bool opened) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_OPERATION_TIMEDOUT: return ETIMEDOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return EHOSTUNREACH;
    case CURLE_COULDNT_CONNECT: return opened ? ECONNRESET : ECONNREFUSED;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED: return EACCES;
    case CURLE_REMOTE_FILE_NOT_FOUND: return ENOENT;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return opened ? ECONNRESET : ECONNREFUSED;
    default: return EIO;
  }
}

/// The errno of an HTTP status that is not the one wanted.
int errnoOfStatus(long status) {
  switch (status) {
    case 401:
    case 403: return EACCES;
    case 404:
    case 410: return ENOENT;
    case 416: return ShrankWhileRead;
    default: return EIO;
  }
}

// Where a range request's body goes: the caller's bytes, no more than asked.
struct Landing {
  char *into;
  std::size_t room, got = 0;
  bool overflow = false;
};

std::size_t land(char *data, std::size_t size, std::size_t count, void *state) {
  Landing &l = *static_cast<Landing *>(state);
  const std::size_t n = size * count;
  if (n > l.room - l.got) {
    l.overflow = true;
    return 0;
  }
  std::memcpy(l.into + l.got, data, n);
  l.got += n;
  return n;
}

/// Keeps the header lines of a response.
std::size_t keepHeader(char *data, std::size_t size, std::size_t count, void *state) {
  auto &lines = *static_cast<std::vector<std::string> *>(state);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A new response (after a redirect): the headers of the last alone count.
  if (line.rfind("HTTP/", 0) == 0) lines.clear();
  lines.push_back(std::move(line));
  return size * count;
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

/// The value for `algorithm` in Digest header lines ("Digest: adler32=7627d587, crc32c=OrmjbA==").
bool digestOf(const std::vector<std::string> &lines, std::string_view algorithm, std::uint32_t &value) {
  for (const std::string &line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !sameLetters(std::string_view(line).substr(0, colon), "digest")) continue;
    std::string_view rest = std::string_view(line).substr(colon + 1);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      const std::size_t equals = item.find('=');
      if (equals == std::string_view::npos || !sameLetters(item.substr(0, equals), algorithm)) continue;
      return parseStorageChecksum(item.substr(equals + 1), value);
    }
  }
  return false;
}

struct CurlDeleter {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, CurlDeleter>;

class HttpRun final : public RemoteRun {
 public:
  HttpRun(const char *url, unsigned timeout) : url_(url), timeout_(std::max(1u, timeout)) {}

  int open() {
    const int error = head(nullptr, &size_);
    opened_ = true;
    return error;
  }

  std::uint64_t size() const override { return size_; }

  int readAt(std::uint64_t offset, void *into, std::size_t n) const override {
    char *bytes = static_cast<char *>(into);
    while (n > 0) {
      const std::size_t want = std::min(n, MaxRequest);
      std::size_t got = 0;
      if (const int error = range(offset, bytes, want, got)) return error;
      if (got == 0) return ShrankWhileRead;
      offset += got;
      bytes += got;
      n -= got;
    }
    return 0;
  }

  int sizeNow(std::uint64_t &size) const override { return head(nullptr, &size); }

  StorageChecksums storageChecksums() const override {
    StorageChecksums sums;
    sums.asked = true;
    // One algorithm a request: a server answers Want-Digest with the one
    // it likes best of those asked.
    std::vector<std::string> lines;
    std::uint64_t size = 0;
    if (head("Want-Digest: adler32", &size, &lines) == 0) sums.adler32Kept = digestOf(lines, "adler32", sums.adler32);
    lines.clear();
    if (head("Want-Digest: crc32c", &size, &lines) == 0) sums.crc32cKept = digestOf(lines, "crc32c", sums.crc32c);
    return sums;
  }

 private:
  /// A connection from the pool, or a new one, set up for the run.
  Handle take() const {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        Handle handle = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(handle.get());
        setUp(handle.get());
        return handle;
      }
    }
    Handle handle(curl_easy_init());
    if (handle) setUp(handle.get());
    return handle;
  }

  void give(Handle handle) const {
    std::lock_guard<std::mutex> hold(lock_);
    idle_.push_back(std::move(handle));
  }

  void setUp(CURL *h) const {
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    // From the check's threads: no signal for a resolver's timeout.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 8L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_));
    // A transfer that brings nothing for the timeout's length has timed out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_));
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  }

  /// A HEAD request: the size into `size`, the header lines into `lines`
  /// where given, `extra` sent as a header where given.
  int head(const char *extra, std::uint64_t *size, std::vector<std::string> *lines = nullptr) const {
    Handle handle = take();
    if (!handle) return ENOMEM;
    CURL *h = handle.get();
    std::vector<std::string> kept;
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, keepHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, lines != nullptr ? lines : &kept);
    curl_slist *headers = extra != nullptr ? curl_slist_append(nullptr, extra) : nullptr;
    if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) return errnoOf(code, opened_);
    give(std::move(handle));
    if (status != 200) return errnoOfStatus(status);
    if (length < 0) return EIO;
    *size = static_cast<std::uint64_t>(length);
    return 0;
  }

  /// A range request for `n` bytes at `offset`, `got` of them brought.
  int range(std::uint64_t offset, char *into, std::size_t n, std::size_t &got) const {
    Handle handle = take();
    if (!handle) return ENOMEM;
    CURL *h = handle.get();
    const std::string bytes = std::to_string(offset) + "-" + std::to_string(offset + n - 1);
    Landing landing{into, n};
    curl_easy_setopt(h, CURLOPT_RANGE, bytes.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, land);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &landing);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The whole run in answer to a range: a server that takes no ranges.
    if (landing.overflow) return ENOTSUP;
    if (code != CURLE_OK) return errnoOf(code, true);
    give(std::move(handle));
    if (status != 206 && !(status == 200 && offset == 0 && landing.got <= n)) return errnoOfStatus(status);
    got = landing.got;
    return 0;
  }

  std::string url_;
  long timeout_;
  std::uint64_t size_ = 0;
  bool opened_ = false;
  mutable std::mutex lock_;
  mutable std::vector<Handle> idle_;
};

}  // namespace

RemoteRun *openHttpRun(const char *url, unsigned timeout, int *error) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto run = std::make_unique<HttpRun>(url, timeout);
  if ((*error = run->open()) != 0) return nullptr;
  return run.release();
}
