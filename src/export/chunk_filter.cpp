#include "export/chunk_filter.h"

#include <cstring>

#if OXELCHECK_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

namespace {

// The most a deflate can grow a chunk, stored blocks and headers; every
// library's bound is below it.
constexpr std::size_t worstDeflated(std::size_t bytes) { return ChunkFilter::bound(bytes); }

}  // namespace

// Each level is deflated by libdeflate where it is found, else by zlib:
// both write the same bytes for the same chunk on every run and machine, as
// the file must be. ISA-L's level 1, several times as fast, does not: on the
// same chunk in a fresh thread it gave a differently coded stream about once
// in 4,000 calls (valgrind-clean, with every buffer private and the calls
// one at a time), so files of the same run differed.
struct ChunkFilter::Deflate {
  unsigned level;
#if OXELCHECK_LIBDEFLATE
  libdeflate_compressor *libdeflate = nullptr;
#endif

  explicit Deflate(unsigned l) : level(l) {
#if OXELCHECK_LIBDEFLATE
    libdeflate = libdeflate_alloc_compressor(static_cast<int>(level));
#endif
  }
  ~Deflate() {
#if OXELCHECK_LIBDEFLATE
    if (libdeflate != nullptr) libdeflate_free_compressor(libdeflate);
#endif
  }
  Deflate(const Deflate &) = delete;
  Deflate &operator=(const Deflate &) = delete;

  /// Deflates `bytes` at `in` into `out`, which holds worstDeflated(bytes); 0 on failure.
  std::size_t run(const unsigned char *in, std::size_t bytes, unsigned char *out) {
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
