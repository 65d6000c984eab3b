// The readers of URLs, each built where its library is found, and the
// opener that chooses between them by the URL's scheme.
#pragma once

#include "io/remote_run.h"

/// A root:// or xroot:// run through XRootD's client library.
RemoteRun *openXrootRun(const char *url, unsigned timeout, int *error);

/// An http:// or https:// run through libcurl, by range requests.
RemoteRun *openHttpRun(const char *url, unsigned timeout, int *error);

/// Whichever of the two the URL's scheme asks for, where this build has it;
/// else nullptr with NoRemoteReads.
RemoteRun *openRemoteUrl(const char *url, unsigned timeout, int *error);

extern "C" RemoteRun *oxelcheck_remote_open(const char *url, unsigned timeout, int *error);
