// Fuzzes the column reader's two passes (the Python module's read) over a
// run that changes between them. The input is: the number of parts, what
// happens between the passes, then the run before and the run after, each
// in pieces of up to 1024 bytes that start blocks (the rest of a block is
// zeros). The second pass must stay in the arrays the first counted, and
// end whole, or say that the file changed or shrank; an unchanged run must
// come out whole.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "columns/column_read.h"
#include "io/block_source.h"
#include "owned_columns.h"

namespace {

constexpr std::size_t Piece = 1024;

/// Blocks starting with the pieces of `bytes`.
std::string blocksOf(const std::uint8_t *bytes, std::size_t size) {
  std::string run;
  for (std::size_t at = 0; at < size; at += Piece) {
    std::string block(BlockSize, '\0');
    std::memcpy(block.data(), bytes + at, std::min(Piece, size - at));
    run += block;
  }
  return run;
}

void put(int fd, const std::string &bytes) {
  if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned parts = 1 + data[0] % 4;
  const bool rewrite = (data[1] & 1) != 0, truncate = (data[1] & 2) != 0;
  const std::size_t half = (size - 2) / 2;
  const std::string before = blocksOf(data + 2, half), after = blocksOf(data + 2 + half, size - 2 - half);

  const int fd = memfd_create("run", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  put(fd, before);
  RunSource run;
  if (run.open(("/proc/self/fd/" + std::to_string(fd)).c_str(), {}) != 0) std::abort();
  ColumnPlan plan = planColumns(run, parts);
  const std::atomic<bool> stop{false};
  if (countColumns(plan, stop) != 0) std::abort();

  // As dd conv=notrunc of another run over it, or a rewrite that truncates.
  if (rewrite) put(fd, after);
  if (truncate && ftruncate(fd, static_cast<off_t>(after.size())) != 0) std::abort();

  OwnedColumns columns(plan.total);
  const int result = fillColumns(plan, columns.arrays, stop);
  if (!columns.sentinelsIntact()) std::abort();
  if (result != 0 && result != ChangedWhileRead && result != ShrankWhileRead) std::abort();
  const std::size_t common = std::min(before.size(), after.size());
  const bool same = before.compare(0, common, after, 0, common) == 0;
  const bool unchanged = (!rewrite || same) && (!truncate || after.size() >= before.size());
  if (unchanged && result != 0) std::abort();
  close(fd);
  return 0;
}
