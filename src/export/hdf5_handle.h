// A holder of one HDF5 handle that closes it when dropped, whatever path
// the code leaves by (a failed layout, a full disk, an abandoned file), so
// that no handle and none of the library's memory is left behind.
#pragma once

#include <hdf5.h>

#include <utility>

class Hdf5Handle {
 public:
  Hdf5Handle() = default;
  /// Takes `id` over; a negative id (a failed call) holds nothing.
  explicit Hdf5Handle(hid_t id) : id_(id) {}
  Hdf5Handle(Hdf5Handle &&other) noexcept : id_(std::exchange(other.id_, -1)) {}
  Hdf5Handle &operator=(Hdf5Handle &&other) noexcept {
    if (this != &other) {
      close();
      id_ = std::exchange(other.id_, -1);
    }
    return *this;
  }
  Hdf5Handle(const Hdf5Handle &) = delete;
  Hdf5Handle &operator=(const Hdf5Handle &) = delete;
  ~Hdf5Handle() { close(); }

  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

  /// Closes it now, with the close of its kind; false if that failed (a
  /// file's close writes what the library still holds).
  bool close() {
    if (id_ < 0) return true;
    const hid_t id = std::exchange(id_, -1);
    switch (H5Iget_type(id)) {
      case H5I_FILE:
        return H5Fclose(id) >= 0;
      case H5I_GROUP:
        return H5Gclose(id) >= 0;
      case H5I_DATASET:
        return H5Dclose(id) >= 0;
      case H5I_DATASPACE:
        return H5Sclose(id) >= 0;
      case H5I_DATATYPE:
        return H5Tclose(id) >= 0;
      case H5I_ATTR:
        return H5Aclose(id) >= 0;
      case H5I_GENPROP_LST:
        return H5Pclose(id) >= 0;
      default:
        return H5Idec_ref(id) >= 0;
    }
  }

 private:
  hid_t id_ = -1;
};

/// The library's error stack of the thread that holds it: printing turned
/// off while it is held (the message is ours), and emptied when it is
/// dropped. The library frees a thread's stack when the thread ends, but
/// not the texts of the errors on it (a failed write's): they would leak.
class Hdf5ThreadErrors {
 public:
  Hdf5ThreadErrors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }
  ~Hdf5ThreadErrors() { H5Eclear2(H5E_DEFAULT); }
  Hdf5ThreadErrors(const Hdf5ThreadErrors &) = delete;
  Hdf5ThreadErrors &operator=(const Hdf5ThreadErrors &) = delete;
};
