// The pieces the export's threads hand each other: a batch of blocks and
// its rows, a chunk of the file on its way to the disk, the workers' queue
// of both, the buffers they reuse, and the laying of rows into the file's
// chunks in block order.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "export/column_rows.h"
#include "export/hdf5_layout.h"
#include "format/block_format.h"
#include "io/checksums.h"

/// One chunk of every column of a group, filled by the workers, each with
/// the rows of its own batch of blocks; whoever copies the last of its rows
/// hands its columns on.
struct GroupChunk {
  std::size_t group = 0;
  std::uint64_t firstRow = 0;
  std::size_t rows = ChunkRows;  // fewer in a group's last chunk
  Bytes column[MaxColumns];
  std::int64_t numbers[MaxColumns] = {};  // each column's place in the order of writing
  std::atomic<std::size_t> rowsLeft{ChunkRows};  // to be copied in
};

/// Rows `from` to `from + rows` of a group of a batch of blocks, for rows `to` onwards of `chunk`.
struct Piece {
  GroupChunk *chunk;
  std::size_t from, to, rows;
};

/// A few whole blocks, copied from the reader or read by a worker; the rows
/// a worker walked from them; and where they go in the file's chunks.
struct BlockBatch {
  std::vector<std::uint32_t> blocks;
  std::int64_t first = 0, count = 0;  // the blocks' numbers
  Checksums sums;  // of the blocks, where a worker read them and they are wanted
  WalkedRows rows;
  std::vector<Piece> pieces;
};

/// One chunk of one dataset: its rows, then what the filters made of them.
struct FilterJob {
  std::size_t group = 0, column = 0;
  std::uint64_t firstRow = 0;
  std::size_t rows = ChunkRows;  // its rows, fewer in the last chunk
  std::int64_t number = 0;  // its place in the order of writing
  Bytes raw, filtered;
  std::size_t rawBytes = 0, filteredBytes = 0;
};

/// A worker's next task: a batch of blocks to walk (`number` its place in
/// the walked queue), to read first (`read`), or whose rows to copy
/// (`copy`), or a file chunk to filter.
struct Task {
  std::unique_ptr<FilterJob> job;
  std::unique_ptr<BlockBatch> batch;
  std::int64_t number = 0;
  bool copy = false, read = false;
};

/// The workers' tasks. Chunks to filter come first, then rows to copy: they
/// hold the most memory, and the writer waits for them; then batches to
/// walk; then, where a source of them is set, a batch to read.
class TaskQueue {
 public:
  /// Where no task is queued, `next(state, task)` is asked for one, under
  /// the queue's lock: true if it gave one. wake() tells a waiting worker
  /// that it may now give one.
  void source(bool (*next)(void *, Task &), void *state) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      next_ = next;
      nextState_ = state;
    }
    ready_.notify_all();
  }
  void wake() {
    { std::lock_guard<std::mutex> hold(lock_); }
    ready_.notify_one();
  }

  void push(Task task) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      (task.job ? jobs_ : task.copy ? copies_ : walks_).push_back(std::move(task));
    }
    ready_.notify_one();
  }
  /// The next task; false once closed and none is left.
  bool pop(Task &task) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      std::deque<Task> *from = !jobs_.empty() ? &jobs_ : !copies_.empty() ? &copies_ : !walks_.empty() ? &walks_ : nullptr;
      if (from != nullptr) {
        task = std::move(from->front());
        from->pop_front();
        return true;
      }
      if (next_ != nullptr && next_(nextState_, task)) return true;
      if (closed_) return false;
      ready_.wait(hold);
    }
  }
  void close() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Task> jobs_, copies_, walks_;
  bool (*next_)(void *, Task &) = nullptr;
  void *nextState_ = nullptr;
  bool closed_ = false;
};

/// Objects used again, so that a long run allocates only at its start.
template <typename T>
class Recycler {
 public:
  std::unique_ptr<T> get() {
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.empty()) return std::make_unique<T>();
    std::unique_ptr<T> t = std::move(free_.back());
    free_.pop_back();
    return t;
  }
  void giveBack(std::unique_ptr<T> t) {
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(std::move(t));
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<T>> free_;
};

/// Byte buffers used again: the smallest free one that is large enough.
/// A new one is not cleared, so that only the pages written are resident
/// (a deflated chunk fills a third of its buffer).
class BufferPool {
 public:
  Bytes get(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto best = free_.end();
      for (auto b = free_.begin(); b != free_.end(); ++b)
        if (b->size() >= bytes && (best == free_.end() || b->size() < best->size())) best = b;
      if (best != free_.end()) {
        Bytes buffer = std::move(*best);
        free_.erase(best);
        return buffer;
      }
    }
    Bytes buffer;
    buffer.resize(bytes);
    return buffer;
  }
  void giveBack(Bytes buffer) {
    if (buffer.empty()) return;
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex lock_;
  std::vector<Bytes> free_;
};

/// Plans where rows go in the file's chunks, group by group, in block
/// order: a cheap walk over the counts, so that the copies themselves can
/// be made by any thread.
class Layer {
 public:
  /// Plans the pieces of `batch`'s rows, opening file chunks with buffers
  /// from `buffers`; `seal(GroupChunk &)` is called for each one the plan
  /// fills, in the order the file has them.
  template <typename Seal>
  void plan(BlockBatch &batch, BufferPool &buffers, Seal seal) {
    batch.pieces.clear();
    for (std::size_t g = 0; g < Groups; ++g) {
      const std::size_t rows = batch.rows.count[g];
      for (std::size_t done = 0; done < rows;) {
        if (open_[g] == nullptr) {
          open_[g] = new GroupChunk();
          open_[g]->group = g;
          open_[g]->firstRow = rows_[g];
          for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c)
            open_[g]->column[c] = buffers.get(chunkBytes(GroupSpecs[g].columns[c]));
        }
        const std::size_t take = std::min(rows - done, ChunkRows - filled_[g]);
        batch.pieces.push_back({open_[g], done, filled_[g], take});
        done += take;
        filled_[g] += take;
        rows_[g] += take;
        if (filled_[g] == ChunkRows) {
          seal(*open_[g]);
          open_[g] = nullptr;
          filled_[g] = 0;
        }
      }
    }
  }

  /// The last chunk of each group, as full as its rows, the rest zero:
  /// sealed, then `rest(GroupChunk &, rows)` told of the rows that no copy brings.
  template <typename Seal, typename Rest>
  void planLast(bool shuffled, Seal seal, Rest rest) {
    for (std::size_t g = 0; g < Groups; ++g) {
      GroupChunk *last = open_[g];
      if (last == nullptr) continue;
      for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c)
        zeroRows(last->column[c].data(), GroupSpecs[g].columns[c], filled_[g], shuffled);
      last->rows = filled_[g];
      seal(*last);
      open_[g] = nullptr;
      rest(*last, ChunkRows - filled_[g]);
    }
  }

  /// Rows planned in group `g`.
  std::uint64_t rows(std::size_t g) const { return rows_[g]; }

  /// Drops the chunks left open (the file abandoned).
  ~Layer() {
    for (GroupChunk *c : open_) delete c;
  }

 private:
  GroupChunk *open_[Groups] = {};      // the chunk being planned, a group each
  std::size_t filled_[Groups] = {};   // its rows planned
  std::uint64_t rows_[Groups] = {};   // rows planned in all
};

/// Copies the rows of `batch`'s pieces into their file chunks, `shuffled`
/// or not (or, without `copy`, only counts them in); `full(GroupChunk *)` is
/// called for each one this completes.
template <typename Full>
void copyPieces(const BlockBatch &batch, bool shuffled, Full full, bool copy = true) {
  for (const Piece &p : batch.pieces) {
    if (!copy) {
      if (p.chunk->rowsLeft.fetch_sub(p.rows) == p.rows) full(p.chunk);
      continue;
    }
    copyRows(batch.rows, p.chunk->group, p.from, p.rows, p.chunk->column, p.to, shuffled);
    if (p.chunk->rowsLeft.fetch_sub(p.rows) == p.rows) full(p.chunk);
  }
}
