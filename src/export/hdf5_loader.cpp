// Loading the HDF5 writer, a module beside the program (in the build) or in
// its library folder (installed), the first time an HDF5 file is written.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "export/hdf5_export.h"

namespace {

int (*Start)(const char *, const Hdf5Source *, const char **) = nullptr;
bool (*Block)(const std::uint32_t *, std::int64_t) = nullptr;
int (*Finish)(std::int64_t, std::uint64_t, std::uint64_t, const Hdf5Checksums *, const char **) = nullptr;
bool (*Blocks)(const Hdf5Reader *, std::int64_t, std::int64_t, Checksums *, int *) = nullptr;
void (*Abandon)() = nullptr;
void (*GoodTime)(const double *, std::size_t) = nullptr;

/// The folder of the running program.
std::string programFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string whole(path, static_cast<std::size_t>(length));
  return whole.substr(0, whole.rfind('/'));
}

}  // namespace

const char *hdf5Unavailable() {
  static std::string reason;
  static bool tried = false;
  if (tried) return reason.empty() ? nullptr : reason.c_str();
  tried = true;
#ifndef OXELCHECK_HAS_HDF5_MODULE
  reason = "this build has no HDF5 support";
  return reason.c_str();
#else
  const std::string folder = programFolder();
  // Each place tried, and why it failed: the module may have been left
  // behind by a copied program, or be there but lack the HDF5 library.
  std::string beside, installed;
  void *module = nullptr;
  for (const auto &[path, why] : {std::pair{folder + "/oxelcheck-hdf5.so", &beside},
                                  std::pair{folder + "/" OXELCHECK_MODULE_FROM_PROGRAM, &installed}}) {
    if ((module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    const char *error = dlerror();
    *why = error != nullptr ? error : path + ": cannot be loaded";
  }
  if (module == nullptr) {
    reason = "cannot load the HDF5 module: " + beside + "; " + installed;
    return reason.c_str();
  }
  Start = reinterpret_cast<decltype(Start)>(dlsym(module, "oxelcheck_hdf5_start"));
  Block = reinterpret_cast<decltype(Block)>(dlsym(module, "oxelcheck_hdf5_block"));
  Finish = reinterpret_cast<decltype(Finish)>(dlsym(module, "oxelcheck_hdf5_finish"));
  Blocks = reinterpret_cast<decltype(Blocks)>(dlsym(module, "oxelcheck_hdf5_blocks"));
  Abandon = reinterpret_cast<decltype(Abandon)>(dlsym(module, "oxelcheck_hdf5_abandon"));
  GoodTime = reinterpret_cast<decltype(GoodTime)>(dlsym(module, "oxelcheck_hdf5_good_time"));
  if (Start == nullptr || Block == nullptr || Blocks == nullptr || Finish == nullptr || Abandon == nullptr ||
      GoodTime == nullptr) {
    reason = "the HDF5 module is not this program's";
    return reason.c_str();
  }
  return nullptr;
#endif
}

int hdf5Start(const char *path, const Hdf5Source &source, const char *&reason) {
  if ((reason = hdf5Unavailable()) != nullptr) return ENOSYS;
  return Start(path, &source, &reason);
}

bool hdf5Block(const std::uint32_t *block, std::int64_t number) { return Block(block, number); }

bool hdf5Blocks(const Hdf5Reader &reader, std::int64_t first, std::int64_t count, Checksums *sums, int &readError) {
  return Blocks(&reader, first, count, sums, &readError);
}

void hdf5GoodTime(const double *spans, std::size_t count) { GoodTime(spans, count); }

void hdf5Abandon() {
  if (Abandon != nullptr) Abandon();
}

int hdf5Finish(std::int64_t blocks, std::uint64_t partialBytes, std::uint64_t sourceSize, const Hdf5Checksums &sums,
               const char *&reason) {
  return Finish(blocks, partialBytes, sourceSize, &sums, &reason);
}
