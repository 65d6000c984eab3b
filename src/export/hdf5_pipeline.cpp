#include "export/hdf5_pipeline.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "export/chunk_filter.h"
#include "export/column_rows.h"
#include "export/pipeline_parts.h"
#include "io/parallel.h"

namespace {

// Blocks a walk takes at once (256 KiB), a batch: small, so that the
// batches in flight hold little; large enough that the reading thread of a
// pipe, which hands them over, is seldom interrupted by a worker it wakes
// (doc/performance-history.md).
constexpr std::int64_t BatchBlocks = 4;
// Batches of blocks in flight, from read to copied: one a worker and two
// more, so that no worker waits for the planning, but at most 10 (some
// 13 MiB with their rows), so that memory stays within 64 MiB.
constexpr std::size_t SpareBatches = 2, MostBatches = 10;
// The disk is asked to start writing the file every this many bytes, so
// that the final flush to disk, before the file takes its name, finds
// little left to do. A thread of its own asks, as the writer goes on: the
// writer is the one thread every chunk passes through, and each ask queues
// 8 MiB of pages for the disk (some 1.5 ms).
constexpr std::size_t WritebackBytes = 8u << 20;
// Bytes of the file's chunks in flight, between the rows laid and the chunk
// written: so that a slow disk holds the walk back rather than fill memory.
constexpr std::size_t WriteBytesInFlight = 6u << 20;

}  // namespace

struct ExportPipeline::State {
  Hdf5File &file;
  unsigned level;
  bool threaded = false;
  std::atomic<bool> failed{false}, abandoned{false};
  int error = 0;
  const char *reason = nullptr;

  // The calling thread's batch being filled, and its number.
  std::unique_ptr<BlockBatch> filling;
  std::int64_t fillingNumber = 0;

  Recycler<BlockBatch> batches;
  BufferPool buffers;
  Layer layer;  // the rows laid into the file's chunks, in block order
  ChunkFilter *inlineFilter = nullptr;
  std::unique_ptr<ChunkFilter> ownFilter;

  // Reading by position: the batches of blocks that the workers claim in
  // turn (nextRead, under the task queue's lock), and those the assembler
  // has taken in.
  const Hdf5Reader *reader = nullptr;
  Checksums *sums = nullptr;
  std::int64_t readFirst = 0, readBlocks = 0, readBatches = 0, nextRead = 0;
  std::atomic<int> readError{0};
  std::mutex readLock;
  std::condition_variable readSettled;
  std::int64_t batchesIn = 0;  // under readLock
  // Batches claimed whose read has not ended, under readLock: readBlocks
  // returns only once none is left, as the reader is the caller's.
  std::int64_t readsOut = 0;

  OrderedQueue<std::unique_ptr<BlockBatch>> walked;
  OrderedQueue<std::unique_ptr<FilterJob>> filtered{WriteBytesInFlight};
  TaskQueue tasks;
  std::vector<std::thread> workers, assembler, writer, flusher;

  // The file's descriptor, where the library gives it, for the flusher:
  // the writer counts the asks it wants (under flushLock), the flusher
  // answers them, and stops once flushEnd is set.
  int fd = -1;
  std::mutex flushLock;
  std::condition_variable flushWanted;
  std::uint64_t flushAsked = 0;
  bool flushEnd = false;

  State(Hdf5File &f, unsigned l, unsigned w)
      : file(f), level(l), walked(std::min<std::size_t>(w + SpareBatches, MostBatches)) {}

  /// Notes the first failure with the errno the library's call left (ENOSPC
  /// from a full disk), before later calls change it.
  void fail(const char *why) {
    const int e = errno;
    if (!failed.exchange(true)) {
      error = e;
      reason = why;
    }
  }

  /// Shuffles and deflates a job's chunk, unless it goes unfiltered.
  static void filterJob(FilterJob &job, ChunkFilter *filter) {
    if (filter == nullptr) return;
    job.filteredBytes = filter->deflate(job.raw.data(), job.rawBytes, job.filtered);
  }

  /// Writes a job's chunk and gives its buffers back.
  void write(FilterJob &job) {
    if (!failed && !abandoned) {
      const bool unfiltered = level == 0;
      if (!unfiltered && job.filteredBytes == 0) {
        errno = 0;
        fail("the compression failed");
      } else if (!writeChunk(file, job.group, job.column, job.firstRow, job.rows,
                             unfiltered ? job.raw.data() : job.filtered.data(),
                             unfiltered ? job.rawBytes : job.filteredBytes)) {
        fail(nullptr);
      }
    }
    buffers.giveBack(std::move(job.raw));
    buffers.giveBack(std::move(job.filtered));
  }

  /// A file chunk planned whole: its columns take their places in the order of writing.
  void seal(GroupChunk &chunk) {
    if (!threaded) return;
    for (std::size_t c = 0; c < GroupSpecs[chunk.group].columns.size(); ++c)
      chunk.numbers[c] = filtered.reserve(chunkBytes(GroupSpecs[chunk.group].columns[c]));
  }

  /// A file chunk whose rows are all in: a job a column, to the workers or,
  /// where there are none, filtered and written here.
  void full(GroupChunk *chunk) {
    const std::unique_ptr<GroupChunk> done(chunk);
    if (abandoned) return;
    const std::span<const ColumnSpec> columns = GroupSpecs[chunk->group].columns;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto job = std::make_unique<FilterJob>();
      job->group = chunk->group;
      job->column = c;
      job->firstRow = chunk->firstRow;
      job->rows = chunk->rows;
      job->number = chunk->numbers[c];
      job->rawBytes = chunkBytes(columns[c]);
      job->raw = std::move(chunk->column[c]);
      // The filtered chunk's buffer too comes from those used before.
      if (level != 0) job->filtered = buffers.get(ChunkFilter::bound(job->rawBytes));
      if (!threaded) {
        filterJob(*job, inlineFilter);
        write(*job);
      } else if (job->number >= 0) {  // else abandoned
        tasks.push(Task{std::move(job), nullptr, 0, false});
      }
    }
  }

  /// Plans a walked batch's rows into the file's chunks.
  void plan(BlockBatch &batch) {
    layer.plan(batch, buffers, [&](GroupChunk &c) { seal(c); });
  }
  /// The last chunks, as full as their rows.
  void planLast() {
    layer.planLast(level != 0, [&](GroupChunk &c) { seal(c); },
                   [&](GroupChunk &c, std::size_t rows) {
                     if (c.rowsLeft.fetch_sub(rows) == rows) full(&c);
                   });
  }

  /// A batch of blocks filled: to the workers, or walked and laid here.
  void handOn() {
    std::unique_ptr<BlockBatch> batch = std::move(filling);
    if (threaded) {
      tasks.push(Task{nullptr, std::move(batch), fillingNumber, false});
      return;
    }
    walkBatchRows(batch->rows, batch->blocks.data(), batch->first, batch->count);
    plan(*batch);
    copyPieces(*batch, level != 0, [&](GroupChunk *c) { full(c); });
    batches.giveBack(std::move(batch));
  }

  /// A fresh batch of blocks, its buffer large enough for BatchBlocks.
  std::unique_ptr<BlockBatch> freshBatch(std::int64_t first, std::int64_t count) {
    std::unique_ptr<BlockBatch> batch = batches.get();
    if (batch->blocks.empty()) batch->blocks.resize(BatchBlocks * BlockWords);
    batch->first = first;
    batch->count = count;
    return batch;
  }

  /// The next batch to read, if any is left and the walked queue has room
  /// for it; the last one claimed ends the queue. Under the task queue's lock.
  static bool claimRead(void *state, Task &task) {
    State &s = *static_cast<State *>(state);
    if (s.nextRead == s.readBatches) return false;
    // No read is claimed once one failed: readBlocks may have returned.
    std::lock_guard<std::mutex> hold(s.readLock);
    if (s.readError != 0) return false;
    const std::int64_t number = s.walked.tryReserve();
    if (number < 0) return false;
    ++s.readsOut;
    const std::int64_t first = s.readFirst + s.nextRead * BatchBlocks;
    task = Task{nullptr, s.freshBatch(first, std::min(BatchBlocks, s.readFirst + s.readBlocks - first)), number,
                false, true};
    if (++s.nextRead == s.readBatches) s.walked.finish();
    return true;
  }

  /// A read failed: the first failure is kept, and every thread stops.
  void readFailed(int error) {
    int none = 0;
    readError.compare_exchange_strong(none, error);
    abandoned = true;
    walked.abandon();
    filtered.abandon();
    std::lock_guard<std::mutex> hold(readLock);
    readSettled.notify_all();
  }

  /// Reads a batch's blocks and takes their checksums where wanted, while
  /// they are in the cache; false if the read failed.
  bool readBatch(BlockBatch &c) {
    if (const int error = reader->read(reader->state, c.first, c.count, c.blocks.data())) {
      readFailed(error);
      return false;
    }
    c.sums = Checksums{};
    if (sums != nullptr) addChecksums(c.sums, c.blocks.data(), static_cast<std::size_t>(c.count) * BlockSize);
    return true;
  }

  void workerLoop() {
    ChunkFilter filter(level == 0 ? 1 : level);
    Task task;
    while (tasks.pop(task)) {
      if (task.read) {
        BlockBatch &c = *task.batch;
        // Once the file cannot be written, the rest only passes through, unread.
        const bool wanted = !abandoned && !failed;
        const bool read = !wanted || readBatch(c);
        {
          std::lock_guard<std::mutex> hold(readLock);
          --readsOut;
        }
        readSettled.notify_all();
        if (!read) continue;
        walkBatchRows(c.rows, c.blocks.data(), c.first, wanted ? c.count : 0);
        walked.put(task.number, std::move(task.batch));
      } else if (task.job) {
        if (!abandoned) filterJob(*task.job, level == 0 ? nullptr : &filter);
        const std::int64_t number = task.job->number;
        filtered.put(number, std::move(task.job));
      } else if (task.copy) {
        copyPieces(*task.batch, level != 0, [&](GroupChunk *c) { full(c); }, !abandoned);
        batches.giveBack(std::move(task.batch));
        walked.release();
        // A batch more may be read now.
        if (reader != nullptr) tasks.wake();
      } else {
        BlockBatch &c = *task.batch;
        if (!abandoned) walkBatchRows(c.rows, c.blocks.data(), c.first, c.count);
        walked.put(task.number, std::move(task.batch));
      }
    }
  }

  /// Plans the walked batches in block order, each then copied by a worker.
  void assemblerLoop() {
    std::unique_ptr<BlockBatch> batch;
    while (walked.take(batch)) {
      if (abandoned) {
        walked.release();
        continue;
      }
      plan(*batch);
      if (reader != nullptr) {
        std::lock_guard<std::mutex> hold(readLock);
        if (sums != nullptr) appendChecksums(*sums, batch->sums);
        ++batchesIn;
        readSettled.notify_all();
      }
      tasks.push(Task{nullptr, std::move(batch), 0, true});
    }
    if (!abandoned) planLast();
    filtered.finish();
  }

  /// Asks the disk to start writing what the file has so far: only a
  /// start, the writes go on while the disk takes these.
  void startWriteback() const { sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

  void writerLoop() {
    const Hdf5ThreadErrors errors;
    std::size_t unflushed = 0;
    std::unique_ptr<FilterJob> job;
    while (filtered.take(job)) {
      const std::size_t weight = job->rawBytes;
      unflushed += level == 0 ? job->rawBytes : job->filteredBytes;
      write(*job);
      if (unflushed >= WritebackBytes && fd >= 0) {
        if (flusher.empty()) {
          startWriteback();
        } else {
          { std::lock_guard<std::mutex> hold(flushLock); ++flushAsked; }
          flushWanted.notify_one();
        }
        unflushed = 0;
      }
      job.reset();
      filtered.release(weight);
    }
  }

  /// Answers the writer's asks for writeback, several at once if they
  /// came while it was at one.
  void flusherLoop() {
    std::uint64_t answered = 0;
    std::unique_lock<std::mutex> hold(flushLock);
    for (;;) {
      flushWanted.wait(hold, [&] { return flushAsked != answered || flushEnd; });
      if (flushAsked == answered) return;
      answered = flushAsked;
      hold.unlock();
      startWriteback();
      hold.lock();
    }
  }

  /// Ends every thread: the assembler first, then the workers, whose last
  /// jobs the writer waits for.
  void join() {
    joinThreads(assembler);
    tasks.close();
    joinThreads(workers);
    joinThreads(writer);
    {
      std::lock_guard<std::mutex> hold(flushLock);
      flushEnd = true;
    }
    flushWanted.notify_all();
    joinThreads(flusher);
  }
};

ExportPipeline::ExportPipeline(Hdf5File &file, unsigned level, unsigned workers)
    : state_(std::make_unique<State>(file, level, workers)) {
  State &s = *state_;
  int *fd = nullptr;
  if (H5Fget_vfd_handle(file.file.get(), H5P_DEFAULT, reinterpret_cast<void **>(&fd)) >= 0 && fd != nullptr)
    s.fd = *fd;
  // Without a thread of its own, the writer asks for the writeback itself.
  if (s.fd >= 0) startThreads(s.flusher, 1, [&s](unsigned) { s.flusherLoop(); });
  const bool started = startThreads(s.assembler, 1, [&s](unsigned) { s.assemblerLoop(); }) == 1 &&
                       startThreads(s.writer, 1, [&s](unsigned) { s.writerLoop(); }) == 1 &&
                       startThreads(s.workers, workers, [&s](unsigned) { s.workerLoop(); }) > 0;
  if (!started) {
    // Where the threads cannot be had, the calling thread does the work;
    // those that could be had stop at once.
    s.walked.abandon();
    s.filtered.abandon();
    s.join();
  }
  s.threaded = started;
  if (!started && level != 0) s.ownFilter = std::make_unique<ChunkFilter>(level);
  s.inlineFilter = s.ownFilter.get();
}

ExportPipeline::~ExportPipeline() { abandon(); }

bool ExportPipeline::block(const std::uint32_t *block, std::int64_t number) {
  State &s = *state_;
  if (s.failed) return false;
  if (!s.filling) {
    if (s.threaded && (s.fillingNumber = s.walked.reserve()) < 0) return false;
    s.filling = s.batches.get();
    if (s.filling->blocks.empty()) s.filling->blocks.resize(BatchBlocks * BlockWords);
    s.filling->first = number;
    s.filling->count = 0;
  }
  std::memcpy(s.filling->blocks.data() + static_cast<std::size_t>(s.filling->count) * BlockWords, block, BlockSize);
  if (++s.filling->count == BatchBlocks) s.handOn();
  return !s.failed;
}

bool ExportPipeline::readBlocks(const Hdf5Reader &reader, std::int64_t first, std::int64_t count, Checksums *sums,
                                int &readError) {
  State &s = *state_;
  readError = 0;
  if (count <= 0) return !s.failed;
  s.reader = &reader;
  s.sums = sums;
  if (!s.threaded) {
    // The calling thread reads the batches, as it walks and writes them.
    for (std::int64_t from = first; from < first + count && !s.failed; from += BatchBlocks) {
      s.filling = s.freshBatch(from, std::min(BatchBlocks, first + count - from));
      if (!s.readBatch(*s.filling)) {
        s.filling.reset();
        readError = s.readError;
        return false;
      }
      if (sums != nullptr) appendChecksums(*sums, s.filling->sums);
      s.handOn();
    }
    return !s.failed;
  }
  s.readFirst = first;
  s.readBlocks = count;
  s.readBatches = (count + BatchBlocks - 1) / BatchBlocks;
  s.tasks.source(&State::claimRead, &s);
  std::unique_lock<std::mutex> hold(s.readLock);
  s.readSettled.wait(hold, [&] { return (s.batchesIn == s.readBatches || s.readError != 0) && s.readsOut == 0; });
  // The caller's checksums are its own again: a batch still in flight after
  // a failure adds none.
  s.sums = nullptr;
  readError = s.readError;
  return readError == 0 && !s.failed;
}

bool ExportPipeline::finish() {
  State &s = *state_;
  if (s.filling) s.handOn();
  if (s.threaded) {
    s.walked.finish();
    s.join();
    s.threaded = false;
  } else {
    s.planLast();
  }
  for (std::size_t g = 0; g < Groups && !s.failed; ++g)
    if (!cutToRows(s.file, g, s.layer.rows(g))) s.fail(nullptr);
  return !s.failed;
}

void ExportPipeline::abandon() {
  State &s = *state_;
  if (!s.threaded) return;
  s.abandoned = true;
  s.walked.abandon();
  s.filtered.abandon();
  s.join();
  s.threaded = false;
}

int ExportPipeline::error() const { return state_->error; }
const char *ExportPipeline::reason() const { return state_->reason; }
