#include "export/chunk_filter.h"

#include <cstring>

#if OXELCHECK_ISAL
#include <isa-l/igzip_lib.h>
#endif
#if OXELCHECK_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

namespace {

// The most a deflate can grow a chunk, stored blocks and headers; every
// library's bound is below it.
constexpr std::size_t worstDeflated(std::size_t bytes) { return ChunkFilter::bound(bytes); }

}  // namespace

struct ChunkFilter::Deflate {
  unsigned level;
#if OXELCHECK_ISAL
  // ISA-L's level 1 needs a buffer for the tokens of a deflate block. A
  // medium one makes blocks whose codes fit the data better than the
  // default, large one: 4% smaller at the same speed, measured on the
  // export's chunks, for half its memory.
  std::vector<unsigned char> isalBuffer;
  bool isal() const { return level == 1; }
#else
  bool isal() const { return false; }
#endif
#if OXELCHECK_LIBDEFLATE
  libdeflate_compressor *libdeflate = nullptr;
#endif

  explicit Deflate(unsigned l) : level(l) {
#if OXELCHECK_ISAL
    if (isal()) {
      isalBuffer.resize(ISAL_DEF_LVL1_MEDIUM);
      return;
    }
#endif
#if OXELCHECK_LIBDEFLATE
    libdeflate = libdeflate_alloc_compressor(static_cast<int>(level));
#endif
  }
  ~Deflate() {
#if OXELCHECK_LIBDEFLATE
    if (libdeflate != nullptr) libdeflate_free_compressor(libdeflate);
#endif
  }

  /// Deflates `bytes` at `in` into `out`, which holds worstDeflated(bytes); 0 on failure.
  std::size_t run(const unsigned char *in, std::size_t bytes, unsigned char *out) {
#if OXELCHECK_ISAL
    if (isal()) {
      isal_zstream stream;
      isal_deflate_stateless_init(&stream);
      stream.level = level;
      stream.level_buf = isalBuffer.data();
      stream.level_buf_size = static_cast<std::uint32_t>(isalBuffer.size());
      stream.gzip_flag = IGZIP_ZLIB;
      stream.end_of_stream = 1;
      stream.flush = NO_FLUSH;
      stream.next_in = const_cast<unsigned char *>(in);
      stream.avail_in = static_cast<std::uint32_t>(bytes);
      stream.next_out = out;
      stream.avail_out = static_cast<std::uint32_t>(worstDeflated(bytes));
      if (isal_deflate_stateless(&stream) != COMP_OK) return 0;
      return stream.total_out;
    }
#endif
#if OXELCHECK_LIBDEFLATE
    if (libdeflate == nullptr) return 0;
    return libdeflate_zlib_compress(libdeflate, in, bytes, out, worstDeflated(bytes));
#else
    uLongf length = static_cast<uLongf>(worstDeflated(bytes));
    if (compress2(out, &length, in, static_cast<uLong>(bytes), static_cast<int>(level)) != Z_OK) return 0;
    return length;
#endif
  }
};

ChunkFilter::ChunkFilter(unsigned level) : deflate_(std::make_unique<Deflate>(level)) {}

ChunkFilter::~ChunkFilter() = default;

std::size_t ChunkFilter::deflate(const unsigned char *in, std::size_t bytes, Bytes &out) {
  if (out.size() < worstDeflated(bytes)) out.resize(worstDeflated(bytes));
  return deflate_->run(in, bytes, out.data());
}
