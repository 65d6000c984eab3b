// The readers of URLs, chosen by the URL's scheme: the module's one entry,
// and the Python module's opener.
#include <cerrno>
#include <cstring>

#include "io/remote_readers.h"

RemoteRun *openRemoteUrl(const char *url, unsigned timeout, int *error) {
  const bool xroot = std::strncmp(url, "root://", 7) == 0 || std::strncmp(url, "xroot://", 8) == 0;
#ifdef OXELCHECK_XROOTD
  if (xroot) return openXrootRun(url, timeout, error);
#endif
#ifdef OXELCHECK_CURL
  if (!xroot) return openHttpRun(url, timeout, error);
#endif
  (void)xroot;
  (void)timeout;
  *error = NoRemoteReads;
  return nullptr;
}

extern "C" RemoteRun *oxelcheck_remote_open(const char *url, unsigned timeout, int *error) {
  try {
    return openRemoteUrl(url, timeout, error);
  } catch (...) {
    *error = ENOMEM;
    return nullptr;
  }
}
