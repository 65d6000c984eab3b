// Loading the HDF5 writer, a module beside the program (in the build) or in
// its library folder (installed), the first time an HDF5 file is written.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "export/hdf5_export.h"

namespace {

/// The running program's path, as the system has it.
std::string programPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

/// The folder of the running program.
std::string programFolder() {
  const std::string whole = programPath();
  if (whole.empty()) return ".";
  return whole.substr(0, whole.rfind('/'));
}

/// The folder of the shared object this code is linked into (the Python
/// module's), or "" where it is the program itself.
std::string objectFolder() {
  Dl_info info = {};
  if (dladdr(reinterpret_cast<void *>(&programFolder), &info) == 0 || info.dli_fname == nullptr) return "";
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return "";
  const std::string whole = resolved;
  if (whole == programPath()) return "";
  return whole.substr(0, whole.rfind('/'));
}

/// The places the module is looked for, in order.
std::vector<std::string> modulePlaces() {
  const std::string folder = programFolder();
  std::vector<std::string> places = {folder + "/oxelcheck-hdf5.so", folder + "/" OXELCHECK_MODULE_FROM_PROGRAM};
  // Loaded by Python, whose program is not this one: beside the Python
  // module, where its package has a copy.
  if (const std::string object = objectFolder(); !object.empty()) places.insert(places.begin(), object + "/oxelcheck-hdf5.so");
  return places;
}

/// The module's table, loaded once; nullptr with `reason` set where it cannot be.
const Hdf5WriterTable *loadTable(std::string &reason) {
#ifndef OXELCHECK_HAS_HDF5_MODULE
  reason = "this build has no HDF5 support";
  return nullptr;
#else
  // Each place tried, and why it failed: the module may have been left
  // behind by a copied program, or be there but lack the HDF5 library.
  std::string why;
  void *module = nullptr;
  for (const std::string &path : modulePlaces()) {
    if ((module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    const char *error = dlerror();
    if (!why.empty()) why += "; ";
    why += error != nullptr ? error : path.c_str();
    if (error == nullptr) why += ": cannot be loaded";
  }
  if (module == nullptr) {
    reason = "cannot load the HDF5 module: " + why;
    return nullptr;
  }
  using Entry = const Hdf5WriterTable *(*)();
  const auto entry = reinterpret_cast<Entry>(dlsym(module, "oxelcheck_hdf5_writer_table"));
  const Hdf5WriterTable *table = entry != nullptr ? entry() : nullptr;
  if (table == nullptr || table->open == nullptr || table->block == nullptr || table->blocks == nullptr ||
      table->finish == nullptr || table->abandon == nullptr) {
    reason = "the HDF5 module is not this program's";
    return nullptr;
  }
  return table;
#endif
}

// Loaded once for the process, by whichever thread first asks; never unloaded.
struct Loaded {
  std::once_flag once;
  const Hdf5WriterTable *table = nullptr;
  std::string reason;
};

Loaded &loaded() {
  static Loaded module;
  std::call_once(module.once, [] { module.table = loadTable(module.reason); });
  return module;
}

}  // namespace

const char *hdf5Unavailable() {
  const Loaded &module = loaded();
  return module.table != nullptr ? nullptr : module.reason.c_str();
}

int Hdf5Export::open(const char *path, const Hdf5Source &source, const char *&reason) {
  abandon();
  if ((reason = hdf5Unavailable()) != nullptr) return ENOSYS;
  const Hdf5WriterTable *table = loaded().table;
  int error = 0;
  reason = nullptr;
  writer_ = table->open(path, &source, &error, &reason);
  if (writer_ == nullptr) return error != 0 ? error : EIO;
  table_ = table;
  return 0;
}

int Hdf5Export::finish(const Hdf5Ending &ending, const char *&reason) {
  reason = nullptr;
  const int error = table_->finish(std::exchange(writer_, nullptr), &ending, &reason);
  table_ = nullptr;
  return error;
}

void Hdf5Export::abandon() {
  if (writer_ == nullptr) return;
  table_->abandon(std::exchange(writer_, nullptr));
  table_ = nullptr;
}
