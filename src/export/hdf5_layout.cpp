#include "export/hdf5_layout.h"

#include <cerrno>
#include <string>

#include "io/utf8.h"

namespace {

// The format of the file; doc/hdf5-format.md describes it. Datasets and
// attributes are only ever added under this number.
constexpr std::int64_t FormatVersion = 1;

/// The file's type of column `c`: a little-endian integer of its size.
hid_t fileType(const ColumnSpec &c) {
  const bool s = c.kind == 'i';
  switch (c.size) {
    case 1:
      return s ? H5T_STD_I8LE : H5T_STD_U8LE;
    case 2:
      return s ? H5T_STD_I16LE : H5T_STD_U16LE;
    case 4:
      return s ? H5T_STD_I32LE : H5T_STD_U32LE;
    default:
      return s ? H5T_STD_I64LE : H5T_STD_U64LE;
  }
}

/// A string attribute, UTF-8 of variable length, so that h5py reads it as str.
bool stringAttribute(hid_t on, const char *name, const char *value) {
  // A byte that is not UTF-8 (a path's, say) becomes U+FFFD, as in the JSON report.
  std::string text;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != '\0';) {
    const std::size_t n = utf8SequenceLength(p);
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      ++p;
    } else {
      text.append(reinterpret_cast<const char *>(p), n);
      p += n;
    }
  }
  const Hdf5Handle type(H5Tcopy(H5T_C_S1));
  if (!type || H5Tset_size(type.get(), H5T_VARIABLE) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) return false;
  const Hdf5Handle space(H5Screate(H5S_SCALAR));
  const Hdf5Handle attribute(H5Acreate2(on, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
  const char *pointer = text.c_str();
  return attribute && H5Awrite(attribute.get(), type.get(), &pointer) >= 0;
}

template <typename T>
bool numberAttribute(hid_t on, const char *name, hid_t fileType, hid_t memoryType, T value) {
  const Hdf5Handle space(H5Screate(H5S_SCALAR));
  const Hdf5Handle attribute(H5Acreate2(on, name, fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT));
  return attribute && H5Awrite(attribute.get(), memoryType, &value) >= 0;
}

bool createDataset(hid_t group, const ColumnSpec &c, unsigned level, Hdf5Dataset &out) {
  const int rank = c.width == 1 ? 1 : 2;
  hsize_t dims[2] = {0, c.width}, maxDims[2] = {H5S_UNLIMITED, c.width}, chunk[2] = {ChunkRows, c.width};
  const Hdf5Handle space(H5Screate_simple(rank, dims, maxDims));
  const Hdf5Handle properties(H5Pcreate(H5P_DATASET_CREATE));
  H5Pset_chunk(properties.get(), rank, chunk);
  // No creation times: the same run gives the same bytes.
  H5Pset_obj_track_times(properties.get(), 0);
  if (level != 0) {
    H5Pset_shuffle(properties.get());
    H5Pset_deflate(properties.get(), level);
  }
  // Chunks go to the file whole: HDF5's own chunk cache would only hold memory.
  const Hdf5Handle access(H5Pcreate(H5P_DATASET_ACCESS));
  H5Pset_chunk_cache(access.get(), 0, 0, 1.0);
  out.id = Hdf5Handle(H5Dcreate2(group, c.name, fileType(c), space.get(), H5P_DEFAULT, properties.get(), access.get()));
  return out.id && stringAttribute(out.id.get(), "doc", c.doc);
}

}  // namespace

bool Hdf5File::close() {
  for (auto &group : datasets)
    for (Hdf5Dataset &d : group) d.id.close();
  for (Hdf5Handle &g : groups) g.close();
  errno = 0;
  return file.close();
}

int createLayout(Hdf5File &out, const char *path, unsigned level, const char *&reason) {
  errno = 0;
  out.file = Hdf5Handle(H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  if (!out.file) {
    reason = "the HDF5 library could not create it";
    return errno != 0 ? errno : EIO;
  }
  const Hdf5Handle groupProperties(H5Pcreate(H5P_GROUP_CREATE));
  H5Pset_obj_track_times(groupProperties.get(), 0);
  bool ok = true;
  for (std::size_t g = 0; g < Groups && ok; ++g) {
    out.groups[g] = Hdf5Handle(
        H5Gcreate2(out.file.get(), GroupSpecs[g].name, H5P_DEFAULT, groupProperties.get(), H5P_DEFAULT));
    ok = static_cast<bool>(out.groups[g]);
    for (std::size_t c = 0; c < GroupSpecs[g].columns.size() && ok; ++c)
      ok = createDataset(out.groups[g].get(), GroupSpecs[g].columns[c], level, out.datasets[g][c]);
  }
  if (ok) return 0;
  const int error = errno;
  out.close();
  reason = "the HDF5 library could not lay it out";
  return error != 0 ? error : EIO;
}

bool writeChunk(Hdf5File &out, std::size_t group, std::size_t column, std::uint64_t firstRow, std::size_t rows,
                const void *data, std::size_t bytes) {
  Hdf5Dataset &d = out.datasets[group][column];
  const hsize_t width = GroupSpecs[group].columns[column].width;
  // The extent grows a chunk at a time, and by the last chunk only to the
  // rows it holds: cut afterwards, the library would read that chunk back,
  // inflate it, fill its tail and deflate it again with its own zlib, on one
  // thread (some 50 ms an export, whatever its size).
  const hsize_t end = firstRow + rows;
  if (end > d.extent) {
    hsize_t dims[2] = {end, width};
    if (H5Dset_extent(d.id.get(), dims) < 0) return false;
    d.extent = end;
  }
  hsize_t offset[2] = {firstRow, 0};
  return H5Dwrite_chunk(d.id.get(), H5P_DEFAULT, 0, offset, bytes, data) >= 0;
}

bool cutToRows(Hdf5File &out, std::size_t group, std::uint64_t rows) {
  for (std::size_t c = 0; c < GroupSpecs[group].columns.size(); ++c) {
    Hdf5Dataset &d = out.datasets[group][c];
    hsize_t dims[2] = {rows, GroupSpecs[group].columns[c].width};
    if (rows != d.extent && H5Dset_extent(d.id.get(), dims) < 0) return false;
    d.extent = rows;
  }
  return true;
}

bool writeGoodTime(Hdf5File &out, const double *spans, std::size_t count) {
  hsize_t dims[2] = {count, 2};
  const Hdf5Handle space(H5Screate_simple(2, dims, nullptr));
  const Hdf5Handle properties(H5Pcreate(H5P_DATASET_CREATE));
  H5Pset_obj_track_times(properties.get(), 0);
  const Hdf5Handle set(H5Dcreate2(out.file.get(), "good_time", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT,
                                  properties.get(), H5P_DEFAULT));
  return set &&
         (count == 0 || H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, spans) >= 0) &&
         stringAttribute(set.get(), "doc",
                         "the run's good time: [from, to] seconds since its first SYNC100 in which every module that "
                         "delivers is delivering, none is paused and the clock has no gap (--check)");
}

bool writeRootAttributes(Hdf5File &out, const RootAttributes &a) {
  const hid_t root = out.file.get();
  return stringAttribute(root, "format", "oxelcheck-hdf5") &&
         numberAttribute(root, "format_version", H5T_STD_I64LE, H5T_NATIVE_INT64, FormatVersion) &&
         stringAttribute(root, "source", a.source) &&
         numberAttribute(root, "source_size", H5T_STD_U64LE, H5T_NATIVE_UINT64, a.sourceSize) &&
         numberAttribute(root, "first_block", H5T_STD_I64LE, H5T_NATIVE_INT64, a.firstBlock) &&
         numberAttribute(root, "blocks", H5T_STD_I64LE, H5T_NATIVE_INT64, a.blocks) &&
         numberAttribute(root, "partial_bytes", H5T_STD_U64LE, H5T_NATIVE_UINT64, a.partialBytes) &&
         stringAttribute(root, "program_version", a.programVersion) &&
         (a.adler32 == nullptr ||
          (stringAttribute(root, "source_adler32", a.adler32) && stringAttribute(root, "source_crc32c", a.crc32c)));
}
