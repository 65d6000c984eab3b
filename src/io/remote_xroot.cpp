// A run read through XRootD's client library (root://, xroot://): one File
// open for all the check's threads, each reading its pieces by position.
#include <XProtocol/XProtocol.hh>
#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdCl/XrdClEnv.hh>
#include <XrdCl/XrdClFile.hh>
#include <XrdCl/XrdClFileSystem.hh>
#include <XrdCl/XrdClLog.hh>
#include <XrdCl/XrdClURL.hh>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "io/block_source.h"
#include "io/remote_readers.h"
#include "io/remote_run.h"

namespace {

// The most asked of the server in one read request: XRootD servers take up
// to 8 MiB by default.
constexpr std::size_t MaxRequest = 8u << 20;

/// The library's own waits bounded by `timeout`: by default it retries a
/// connection for minutes and checks its timeouts every 15 s. A setting
/// the user's environment gives (XRD_...) is left as it is.
void boundWaits(unsigned timeout) {
  static std::once_flag once;
  std::call_once(once, [timeout] {
    XrdCl::Env *env = XrdCl::DefaultEnv::GetEnv();
    const int seconds = static_cast<int>(std::max(1u, timeout));
    const auto put = [env](const char *name, const char *variable, int value) {
      if (std::getenv(variable) == nullptr) env->PutInt(name, value);
    };
    put("ConnectionWindow", "XRD_CONNECTIONWINDOW", seconds);
    put("ConnectionRetry", "XRD_CONNECTIONRETRY", 1);
    put("RequestTimeout", "XRD_REQUESTTIMEOUT", seconds);
    put("StreamTimeout", "XRD_STREAMTIMEOUT", seconds);
    put("StreamErrorWindow", "XRD_STREAMERRORWINDOW", 0);
    put("TimeoutResolution", "XRD_TIMEOUTRESOLUTION", 1);
    // The program names each failure itself; the library's own lines only where asked.
    if (std::getenv("XRD_LOGLEVEL") == nullptr) XrdCl::DefaultEnv::GetLog()->SetLevel(XrdCl::Log::NoMsg);
  });
}

/// The errno of a failed request; `opened`: the run was open, so a lost
/// connection is the storage lost, not one never reached.
int errnoOf(const XrdCl::XRootDStatus &status, bool opened) {
  using namespace XrdCl;
  switch (status.code) {
    case errErrorResponse:
      switch (status.errNo) {
        case kXR_NotFound: return ENOENT;
        case kXR_NotAuthorized: return EACCES;
        case kXR_isDirectory: return EISDIR;
        default: return EIO;
      }
    case errOperationExpired:
    case errSocketTimeout: return ETIMEDOUT;
    case errInvalidAddr: return EHOSTUNREACH;
    case errConnectionError:
    case errSocketError:
    case errSocketDisconnected:
    case errStreamDisconnect:
    case errOperationInterrupted:
    case errPollerError:
      // The library's connection error is the storage not answering at its port.
      return opened ? ECONNRESET : ECONNREFUSED;
    case errAuthFailed:
    case errLoginFailed: return EACCES;
    case errRedirectLimit: return ELOOP;
    default: return EIO;
  }
}

class XrootRun final : public RemoteRun {
 public:
  XrootRun(const char *url, unsigned timeout) : url_(url), timeout_(static_cast<std::uint16_t>(std::min(timeout, 65535u))) {}

  int open() {
    const XrdCl::XRootDStatus opened = file_.Open(url_, XrdCl::OpenFlags::Read, XrdCl::Access::None, timeout_);
    if (!opened.IsOK()) return errnoOf(opened, false);
    opened_ = true;
    return sizeNow(size_);
  }

  ~XrootRun() override {
    if (!file_.IsOpen()) return;
    // Only read: nothing is lost where the close fails.
    const XrdCl::XRootDStatus closed = file_.Close(timeout_);
    (void)closed;
  }

  std::uint64_t size() const override { return size_; }

  int readAt(std::uint64_t offset, void *into, std::size_t n) const override {
    char *bytes = static_cast<char *>(into);
    while (n > 0) {
      const std::uint32_t want = static_cast<std::uint32_t>(std::min(n, MaxRequest));
      std::uint32_t got = 0;
      const XrdCl::XRootDStatus read = file_.Read(offset, want, bytes, got, timeout_);
      if (!read.IsOK()) return errnoOf(read, true);
      if (got == 0) return ShrankWhileRead;
      offset += got;
      bytes += got;
      n -= got;
    }
    return 0;
  }

  int sizeNow(std::uint64_t &size) const override {
    XrdCl::StatInfo *info = nullptr;
    const XrdCl::XRootDStatus stat = file_.Stat(true, info, timeout_);
    if (!stat.IsOK()) return errnoOf(stat, opened_);
    size = info->GetSize();
    const bool directory = info->TestFlags(XrdCl::StatInfo::IsDir);
    delete info;
    return directory ? EISDIR : 0;
  }

  StorageChecksums storageChecksums() const override {
    StorageChecksums sums;
    sums.asked = true;
    const XrdCl::URL url(url_);
    XrdCl::FileSystem storage(url);
    sums.adler32Kept = query(storage, url.GetPath(), "adler32", sums.adler32);
    sums.crc32cKept = query(storage, url.GetPath() + "?cks.type=crc32c", "crc32c", sums.crc32c);
    return sums;
  }

 private:
  /// The storage's answer "NAME VALUE" to a checksum query of `what`.
  bool query(XrdCl::FileSystem &storage, const std::string &what, std::string_view name, std::uint32_t &value) const {
    XrdCl::Buffer argument;
    argument.FromString(what);
    XrdCl::Buffer *answer = nullptr;
    const XrdCl::XRootDStatus asked = storage.Query(XrdCl::QueryCode::Checksum, argument, answer, timeout_);
    if (!asked.IsOK() || answer == nullptr) {
      delete answer;
      return false;
    }
    const std::string text = answer->ToString();
    delete answer;
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || std::string_view(text).substr(0, space) != name) return false;
    return parseStorageChecksum(std::string_view(text).substr(space + 1), value);
  }

  std::string url_;
  std::uint16_t timeout_;
  mutable XrdCl::File file_;
  std::uint64_t size_ = 0;
  bool opened_ = false;
};

}  // namespace

RemoteRun *openXrootRun(const char *url, unsigned timeout, int *error) {
  boundWaits(timeout);
  auto run = std::make_unique<XrootRun>(url, timeout);
  if ((*error = run->open()) != 0) return nullptr;
  return run.release();
}
