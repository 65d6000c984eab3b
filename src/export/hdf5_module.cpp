// The HDF5 writer, a module of its own that the program loads only for
// --hdf5: the HDF5 library and the many it needs are then loaded with it,
// and the listing and the check start as lean as ever. It takes its
// interface in plain C types from hdf5_export.h.
#include "export/hdf5_export.h"

#include <hdf5.h>
#include <sched.h>

#if OXELCHECK_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "format/block_format.h"
#include "format/run_columns.h"
#include "report/utf8.h"

namespace {

// The format of the file; doc/hdf5-format.md describes it. Datasets and
// attributes are only ever added under this number.
constexpr std::int64_t FormatVersion = 1;

// Rows in a chunk: 512 KiB of the widest column, the size readers like.
constexpr std::size_t ChunkRows = 65536;
// Bytes of chunks in flight at most, between the walk and the file, so that
// memory stays flat however long the run.
constexpr std::size_t MaxInFlightBytes = 16u << 20;
// The most threads that compress chunks: more only wait for the file.
constexpr unsigned MaxCompressionThreads = 16;

struct Column {
  Column(const char *name, const char *doc, hid_t type, std::size_t size, std::size_t width = 1)
      : name(name), doc(doc), type(type), size(size), width(width) {}

  const char *name;
  const char *doc;
  hid_t type;         // the file's type: a little-endian integer
  std::size_t size;   // bytes of one value
  std::size_t width;  // values a row: 5 for the header words
  hid_t dataset = -1;
  std::vector<unsigned char> fill;  // the chunk being filled
  std::size_t filled = 0;           // rows in it
  hsize_t rows = 0;                 // rows in all, filled ones included
  hsize_t extent = 0;               // the dataset's extent so far

  std::size_t chunkBytes() const { return ChunkRows * width * size; }
};

// A chunk on its way: shuffled and deflated by a thread, then written in turn.
struct Job {
  Column *column;
  hsize_t firstRow;
  std::vector<unsigned char> raw, filtered;
  bool done = false;
};

struct Export {
  hid_t file = -1;
  hid_t groups[3] = {-1, -1, -1};
  unsigned level = 1;
  std::atomic<bool> failed{false};
  const char *reason = nullptr;
  int error = 0;  // the errno of the first failure, where it had one
  Hdf5Source source{};

  Column adc[9] = {
      {"block", "the block, numbered from 1 as the check and --blocks number it", H5T_STD_U32LE, 4},
      {"item", "the item within its block, from 1, every walked item counted", H5T_STD_U16LE, 2},
      {"module", "the module, H bits 28-23", H5T_STD_U8LE, 1},
      {"asic", "the ASIC, H bits 22-19", H5T_STD_U8LE, 1},
      {"channel", "the channel, H bits 18-12", H5T_STD_U8LE, 1},
      {"adc", "the ADC value, H bits 11-0", H5T_STD_U16LE, 2},
      {"hit", "the hit bit, H bit 29", H5T_STD_U8LE, 1},
      {"ts", "the timestamp the listing shows after TS=", H5T_STD_U64LE, 8},
      {"synced", "1 when a SYNC100 item came earlier in the same block, else the high bits of ts are 0", H5T_STD_U8LE, 1},
  };
  Column info[8] = {
      {"block", "the block, numbered from 1", H5T_STD_U32LE, 4},
      {"item", "the item within its block, from 1, every walked item counted", H5T_STD_U16LE, 2},
      {"module", "the module m, H bits 29-24", H5T_STD_U8LE, 1},
      {"code", "the information code, H bits 23-20: 2 PAUSE, 3 RESUME, 4 SYNC100, 5 WR High, 6 Disc, others undefined",
       H5T_STD_U8LE, 1},
      {"ifield", "ifield, H bits 19-0", H5T_STD_U32LE, 4},
      {"l", "the whole L word", H5T_STD_U32LE, 4},
      {"ts", "the value the listing shows after TS= (after WR= for WR High), 0 for an undefined code", H5T_STD_U64LE, 8},
      {"synced", "1 when a SYNC100 item came earlier in the same block", H5T_STD_U8LE, 1},
  };
  Column blocks[7] = {
      {"offset", "the block's byte offset in the file", H5T_STD_U64LE, 8},
      {"length", "the header's length word as stored, in bytes", H5T_STD_I32LE, 4},
      {"words", "the payload words the walk starts from: after the clamp, 0 for a negative length", H5T_STD_U32LE, 4},
      {"header", "words 0 to 4 of the header", H5T_STD_U32LE, 4, 5},
      {"adc", "ADC items walked in the block", H5T_STD_U32LE, 4},
      {"info", "information items walked in the block", H5T_STD_U32LE, 4},
      {"end", "how the walk ended: 0 its length ran out, 1 a bad item, 2 a wave-form item", H5T_STD_U8LE, 1},
  };

  // The compression threads; the chunks in flight, in the order they are
  // written; and the one thread that writes them, so that the walk never
  // waits on the oldest chunk while the others are done.
  std::vector<std::thread> workers;
  std::thread writer;
  std::mutex lock;
  std::condition_variable work, finished, space;
  std::deque<Job *> pending;
  std::deque<std::unique_ptr<Job>> inFlight;
  std::size_t inFlightBytes = 0;
  bool stopping = false, lastChunk = false;
};

Export *Out = nullptr;

/// Shuffles and deflates `job`'s chunk as HDF5's shuffle and deflate filters
/// would: byte j of every value together, then a zlib stream.
void filterChunk(Job &job, unsigned level) {
  const Column &c = *job.column;
  if (level == 0) {
    job.filtered.swap(job.raw);
    return;
  }
  std::vector<unsigned char> shuffled;
  const std::vector<unsigned char> *in = &job.raw;
  if (c.size > 1) {
    const std::size_t n = ChunkRows * c.width;
    shuffled.resize(job.raw.size());
    for (std::size_t j = 0; j < c.size; ++j) {
      unsigned char *to = shuffled.data() + j * n;
      const unsigned char *from = job.raw.data() + j;
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i * c.size];
    }
    in = &shuffled;
  }
#if OXELCHECK_LIBDEFLATE
  // libdeflate writes the zlib streams that HDF5's deflate filter reads, at
  // some three times zlib's speed. A compressor a thread, kept.
  struct Compressor {
    libdeflate_compressor *c = nullptr;
    unsigned level = 0;
    ~Compressor() {
      if (c != nullptr) libdeflate_free_compressor(c);
    }
  };
  thread_local Compressor compressor;
  if (compressor.c == nullptr || compressor.level != level) {
    if (compressor.c != nullptr) libdeflate_free_compressor(compressor.c);
    compressor.c = libdeflate_alloc_compressor(static_cast<int>(level));
    compressor.level = level;
  }
  std::size_t length = 0;
  if (compressor.c != nullptr) {
    job.filtered.resize(libdeflate_zlib_compress_bound(compressor.c, in->size()));
    length = libdeflate_zlib_compress(compressor.c, in->data(), in->size(), job.filtered.data(), job.filtered.size());
  }
#else
  uLongf length = compressBound(static_cast<uLong>(in->size()));
  job.filtered.resize(length);
  if (compress2(job.filtered.data(), &length, in->data(), static_cast<uLong>(in->size()), static_cast<int>(level)) != Z_OK)
    length = 0;  // seen as a failure when written
#endif
  job.filtered.resize(length);
  std::vector<unsigned char>().swap(job.raw);
}

void workerLoop() {
  for (;;) {
    Job *job = nullptr;
    {
      std::unique_lock<std::mutex> hold(Out->lock);
      Out->work.wait(hold, [] { return Out->stopping || !Out->pending.empty(); });
      if (Out->pending.empty()) return;
      job = Out->pending.front();
      Out->pending.pop_front();
    }
    filterChunk(*job, Out->level);
    {
      std::lock_guard<std::mutex> hold(Out->lock);
      job->done = true;
    }
    Out->finished.notify_one();
  }
}

/// Notes the first failure: its reason, or the errno that the library's
/// write left (ENOSPC from a full disk), before later calls change it.
void fail(const char *reason) {
  const int error = errno;
  if (!Out->failed) {
    Out->reason = reason;
    Out->error = error;
  }
  Out->failed = true;
}

/// Writes `job`'s chunk into its dataset: the only calls into HDF5 while the
/// blocks are walked, from one thread at a time.
void writeChunk(Job &job) {
  if (Out->failed) return;
  Column &c = *job.column;
  if (job.filtered.empty()) return fail("the compression failed");
  // The extent grows a chunk at a time; the last is cut to the rows at the end.
  const hsize_t end = job.firstRow + ChunkRows;
  if (end > c.extent) {
    hsize_t dims[2] = {end, c.width};
    if (H5Dset_extent(c.dataset, dims) < 0) return fail(nullptr);
    c.extent = end;
  }
  hsize_t offset[2] = {job.firstRow, 0};
  if (H5Dwrite_chunk(c.dataset, H5P_DEFAULT, 0, offset, job.filtered.size(), job.filtered.data()) < 0) fail(nullptr);
}

/// The writer: each chunk in turn, once its thread is done with it.
void writerLoop() {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> hold(Out->lock);
      Out->finished.wait(hold, [] {
        return (!Out->inFlight.empty() && Out->inFlight.front()->done) || (Out->lastChunk && Out->inFlight.empty());
      });
      if (Out->inFlight.empty()) {
        // The library frees a thread's error stack at its end, but not the
        // texts of the errors on it (a failed write's): they would leak.
        H5Eclear2(H5E_DEFAULT);
        return;
      }
      job = std::move(Out->inFlight.front());
      Out->inFlight.pop_front();
    }
    const std::size_t bytes = ChunkRows * job->column->width * job->column->size;
    writeChunk(*job);
    {
      std::lock_guard<std::mutex> hold(Out->lock);
      Out->inFlightBytes -= bytes;
    }
    Out->space.notify_one();
  }
}

/// Hands the chunk that `c` has filled (the rest of it zero) on: to the
/// threads, or, where there are none, filtered and written here.
void submit(Column &c) {
  auto job = std::make_unique<Job>();
  job->column = &c;
  job->firstRow = c.rows - c.filled;
  std::memset(c.fill.data() + c.filled * c.width * c.size, 0, c.chunkBytes() - c.filled * c.width * c.size);
  job->raw.swap(c.fill);
  c.fill.resize(c.chunkBytes());
  c.filled = 0;
  if (Out->workers.empty() || !Out->writer.joinable()) {
    filterChunk(*job, Out->level);
    writeChunk(*job);
    return;
  }
  Job *raw = job.get();
  {
    std::unique_lock<std::mutex> hold(Out->lock);
    Out->inFlightBytes += c.chunkBytes();
    Out->inFlight.push_back(std::move(job));
    Out->pending.push_back(raw);
    Out->work.notify_one();
    Out->space.wait(hold, [] { return Out->inFlightBytes <= MaxInFlightBytes; });
  }
}

/// Stores `value` as row `row` of `c`'s chunk.
template <typename T>
inline void put(Column &c, std::size_t row, T value) {
  std::memcpy(c.fill.data() + row * sizeof(T), &value, sizeof(T));
}

/// Ends a row of the `n` columns of a group, which fill in step: when their
/// chunks are full, each is handed on.
inline void endRow(Column *columns, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ++columns[i].rows;
  if (++columns[0].filled < ChunkRows) return;
  for (std::size_t i = 0; i < n; ++i) {
    columns[i].filled = ChunkRows;
    submit(columns[i]);
  }
}

struct Sink {
  void adcRow(const AdcRow &r) {
    Column *a = Out->adc;
    const std::size_t i = a[0].filled;
    put(a[0], i, r.block);
    put(a[1], i, r.item);
    put(a[2], i, r.module);
    put(a[3], i, r.asic);
    put(a[4], i, r.channel);
    put(a[5], i, r.adc);
    put(a[6], i, r.hit);
    put(a[7], i, r.ts);
    put(a[8], i, r.synced);
    endRow(a, 9);
  }
  void infoRow(const InfoRow &r) {
    Column *f = Out->info;
    const std::size_t i = f[0].filled;
    put(f[0], i, r.block);
    put(f[1], i, r.item);
    put(f[2], i, r.module);
    put(f[3], i, r.code);
    put(f[4], i, r.ifield);
    put(f[5], i, r.l);
    put(f[6], i, r.ts);
    put(f[7], i, r.synced);
    endRow(f, 8);
  }
  void blockRow(const BlockRow &r) {
    Column *b = Out->blocks;
    const std::size_t i = b[0].filled;
    put(b[0], i, r.offset);
    put(b[1], i, r.length);
    put(b[2], i, r.words);
    std::memcpy(b[3].fill.data() + i * sizeof r.header, r.header, sizeof r.header);
    put(b[4], i, r.adc);
    put(b[5], i, r.info);
    put(b[6], i, static_cast<std::uint8_t>(r.end));
    endRow(b, 7);
  }
};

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
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(on, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  const char *pointer = text.c_str();
  const bool ok = attribute >= 0 && H5Awrite(attribute, type, &pointer) >= 0;
  if (attribute >= 0) H5Aclose(attribute);
  H5Sclose(space);
  H5Tclose(type);
  return ok;
}

template <typename T>
bool numberAttribute(hid_t on, const char *name, hid_t fileType, hid_t memoryType, T value) {
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(on, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT);
  const bool ok = attribute >= 0 && H5Awrite(attribute, memoryType, &value) >= 0;
  if (attribute >= 0) H5Aclose(attribute);
  H5Sclose(space);
  return ok;
}

bool createColumn(hid_t group, Column &c, unsigned level) {
  const int rank = c.width == 1 ? 1 : 2;
  hsize_t dims[2] = {0, c.width}, maxDims[2] = {H5S_UNLIMITED, c.width}, chunk[2] = {ChunkRows, c.width};
  const hid_t space = H5Screate_simple(rank, dims, maxDims);
  const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(properties, rank, chunk);
  // No creation times: the same run gives the same bytes.
  H5Pset_obj_track_times(properties, 0);
  if (level != 0) {
    H5Pset_shuffle(properties);
    H5Pset_deflate(properties, level);
  }
  // Chunks go to the file whole: HDF5's own chunk cache would only hold memory.
  const hid_t access = H5Pcreate(H5P_DATASET_ACCESS);
  H5Pset_chunk_cache(access, 0, 0, 1.0);
  c.dataset = H5Dcreate2(group, c.name, c.type, space, H5P_DEFAULT, properties, access);
  H5Pclose(access);
  H5Pclose(properties);
  H5Sclose(space);
  c.fill.resize(c.chunkBytes());
  return c.dataset >= 0 && stringAttribute(c.dataset, "doc", c.doc);
}

/// Lets the writer write what is in flight, then stops every thread.
void stopThreads() {
  {
    std::lock_guard<std::mutex> hold(Out->lock);
    Out->lastChunk = true;
  }
  Out->finished.notify_all();
  if (Out->writer.joinable()) Out->writer.join();
  {
    std::lock_guard<std::mutex> hold(Out->lock);
    Out->stopping = true;
  }
  Out->work.notify_all();
  for (std::thread &t : Out->workers) t.join();
  Out->workers.clear();
}

// The groups, and the columns of each.
constexpr const char *GroupNames[3] = {"adc", "info", "blocks"};
constexpr std::size_t ColumnCounts[3] = {9, 8, 7};

Column *columnsOf(int group) { return group == 0 ? Out->adc : group == 1 ? Out->info : Out->blocks; }

/// Closes the datasets, the groups and then the file, which writes what the
/// library still holds; false if that failed.
bool closeAll() {
  for (int g = 0; g < 3; ++g)
    for (std::size_t c = 0; c < ColumnCounts[g]; ++c) {
      Column &column = columnsOf(g)[c];
      if (column.dataset >= 0) H5Dclose(column.dataset);
      column.dataset = -1;
    }
  for (hid_t &g : Out->groups) {
    if (g >= 0) H5Gclose(g);
    g = -1;
  }
  errno = 0;
  const bool closed = Out->file < 0 || H5Fclose(Out->file) >= 0;
  Out->file = -1;
  return closed;
}

}  // namespace

extern "C" int oxelcheck_hdf5_start(const char *path, const Hdf5Source *given, const char **why) {
  const Hdf5Source &source = *given;
  const char *&reason = *why;
  // The library's clean-up at exit is not wanted: after a failed close (a
  // full disk) it closes the file again and crashes, and the caller removes
  // the file anyway. This must come before any other call into HDF5, and
  // the types in Export's columns are such calls.
  H5dont_atexit();
  delete Out;
  Out = new Export();
  Out->source = source;
  Out->level = std::min(source.compression, 9u);
  reason = nullptr;
  // The library's own error stack is not for the user: the message is ours.
  // The setting is a thread's own: the writer makes it too.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  errno = 0;
  Out->file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (Out->file < 0) {
    reason = "the HDF5 library could not create it";
    return errno != 0 ? errno : EIO;
  }
  const hid_t groupProperties = H5Pcreate(H5P_GROUP_CREATE);
  H5Pset_obj_track_times(groupProperties, 0);
  bool ok = true;
  for (int g = 0; g < 3 && ok; ++g) {
    Out->groups[g] = H5Gcreate2(Out->file, GroupNames[g], H5P_DEFAULT, groupProperties, H5P_DEFAULT);
    ok = Out->groups[g] >= 0;
    for (std::size_t c = 0; c < ColumnCounts[g] && ok; ++c) ok = createColumn(Out->groups[g], columnsOf(g)[c], Out->level);
  }
  H5Pclose(groupProperties);
  if (!ok) {
    closeAll();
    reason = "the HDF5 library could not lay it out";
    return errno != 0 ? errno : EIO;
  }
  // Threads for the compression, where it is worth one and one can be had.
  cpu_set_t allowed;
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
  const unsigned threads = Out->level == 0 ? 0 : std::min(source.threads != 0 ? source.threads : cores, MaxCompressionThreads);
  try {
    for (unsigned t = 0; t < threads; ++t) Out->workers.emplace_back(workerLoop);
    if (!Out->workers.empty()) Out->writer = std::thread(writerLoop);
  } catch (const std::system_error &) {
    // Where threads cannot be had, the chunks are filtered and written by
    // the calling thread; those that could be had stop at once.
    stopThreads();
  }
  return 0;
}

extern "C" bool oxelcheck_hdf5_block(const std::uint32_t *block, std::int64_t number) {
  Sink sink;
  walkColumns(sink, block, number);
  return !Out->failed;
}

extern "C" int oxelcheck_hdf5_finish(std::int64_t blocks, std::uint64_t partialBytes, std::uint64_t sourceSize,
                                     const Hdf5Checksums *sums, const char **why) {
  const char *&reason = *why;
  // The last chunk of each group, as full as its rows.
  for (int g = 0; g < 3; ++g) {
    const std::size_t filled = columnsOf(g)[0].filled;
    if (filled == 0) continue;
    for (std::size_t c = 0; c < ColumnCounts[g]; ++c) {
      columnsOf(g)[c].filled = filled;
      submit(columnsOf(g)[c]);
    }
  }
  stopThreads();
  // Each dataset as long as its rows: the last chunk is cut to them.
  for (int g = 0; g < 3 && !Out->failed; ++g)
    for (std::size_t c = 0; c < ColumnCounts[g]; ++c) {
      Column &column = columnsOf(g)[c];
      hsize_t dims[2] = {column.rows, column.width};
      if (column.rows != column.extent && H5Dset_extent(column.dataset, dims) < 0) fail(nullptr);
    }
  const hid_t root = Out->file;
  const Hdf5Source &s = Out->source;
  const bool attributes = !Out->failed && stringAttribute(root, "format", "oxelcheck-hdf5") &&
                          numberAttribute(root, "format_version", H5T_STD_I64LE, H5T_NATIVE_INT64, FormatVersion) &&
                          stringAttribute(root, "source", s.path) &&
                          numberAttribute(root, "source_size", H5T_STD_U64LE, H5T_NATIVE_UINT64, sourceSize) &&
                          numberAttribute(root, "first_block", H5T_STD_I64LE, H5T_NATIVE_INT64, s.firstBlock) &&
                          numberAttribute(root, "blocks", H5T_STD_I64LE, H5T_NATIVE_INT64, blocks) &&
                          numberAttribute(root, "partial_bytes", H5T_STD_U64LE, H5T_NATIVE_UINT64, partialBytes) &&
                          stringAttribute(root, "program_version", s.programVersion);
  // The run's checksums, where every byte of it was read.
  if (!attributes || (sums->adler32 != nullptr && !(stringAttribute(root, "source_adler32", sums->adler32) &&
                                                     stringAttribute(root, "source_crc32c", sums->crc32c))))
    fail(nullptr);
  if (!closeAll()) fail(nullptr);
  const bool failed = Out->failed;
  const int error = Out->error;
  reason = Out->reason;
  delete Out;
  Out = nullptr;
  if (!failed) return 0;
  if (reason == nullptr) reason = error != 0 ? std::strerror(error) : "the HDF5 library could not write it";
  return error != 0 ? error : EIO;
}

extern "C" void oxelcheck_hdf5_abandon() {
  if (Out == nullptr) return;
  stopThreads();
  Out->inFlight.clear();
  closeAll();
  delete Out;
  Out = nullptr;
}
