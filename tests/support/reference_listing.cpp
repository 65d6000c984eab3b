/*
 * Decodes data blocks with plain shifts and masks and prints everything through one printf-style
 * helper. writeReferenceListing reads 65536-byte blocks, dumps the first 128 words and hands the
 * payload behind the length word to writeReferenceItems, which takes two words an item until the
 * words run out or an item ends the block. Both entry points set the shared `Out` before printing,
 * so two listings cannot run at once.
 */
#include "reference_listing.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

std::FILE *Out = nullptr;

/// One line through the snprintf family, whole however long it is (a path
/// may be); the compiler checks each format against its arguments.
__attribute__((format(printf, 1, 2))) void line(const char *format, ...) {
  char text[256];
  va_list args, again;
  va_start(args, format);
  // The first vsnprintf uses up `args`, so the second pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
    std::fwrite(text, 1, static_cast<std::size_t>(length), Out);
  } else if (length > 0) {
    std::string whole(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), format, again);
    std::fwrite(whole.data(), 1, static_cast<std::size_t>(length), Out);
  }
  va_end(again);
  va_end(args);
}

unsigned long w(std::uint32_t word) { return word; }
unsigned long long t(std::uint64_t time) { return time; }

}  // namespace

void writeReferenceItems(const std::uint32_t *payload, std::int32_t dataLength, std::FILE *out) {
  Out = out;
  // The division drops odd bytes: 13 gives 3 words, hence one item and a leftover word. A negative
  // length gives a negative total and no items.
  std::int32_t total = dataLength / 4;
  // 65536 bytes less the 24 before the payload leave 16378 words; more would read past the block.
  if (total > 16378) total = 16378;
  line("Block received length %d\n", total);
  std::uint64_t sync = 0;
  std::uint32_t syncField = 0;
  std::int32_t left = total;
  std::size_t at = 0;
  while (left > 1) {
    const std::uint32_t H = payload[at], L = payload[at + 1];
    at += 2;
    left -= 2;
    const unsigned kind = H >> 30;
    if (kind == 3) {
      // Bits 28 and up come from the last SYNC100 of this block: with sync 0x120000400, L
      // 0xf0000480 gives 0x120000480.
      const std::uint64_t ts = (sync & 0xFFFFFFFFF0000000ull) | (L & 0x0FFFFFFFu);
      line("adc data: 0x%04x hit=%d module=%d asic=%d channel=%d: H=0x%08lx L=0x%08lx: TS=0x%016llx\n", H & 0xFFFu,
           (H >> 29) & 1, (H >> 23) & 0x3F, (H >> 19) & 0xF, (H >> 12) & 0x7F, w(H), w(L), t(ts));
    } else if (kind == 2) {
      const int m = (H >> 24) & 0x3F, code = (H >> 20) & 0xF;
      const unsigned ifield = H & 0xFFFFFu;
      // L is ORed in whole, so its top four bits can mix into ifield's: ifield 0x13 with L
      // 0x80000000 gives 0x1b0000000.
      const std::uint64_t ts = (static_cast<std::uint64_t>(ifield) << 28) | L;
      if (code == 2) {
        line("received PAUSE: m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: TS=0x%016llx\n", m, ifield, w(H), w(L), t(ts));
      } else if (code == 3) {
        line("received RESUME: m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: TS=0x%016llx\n", m, ifield, w(H), w(L), t(ts));
      } else if (code == 4) {
        sync = ts;
        syncField = ifield;
        line("received SYNC100 TS: m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: TS=0x%016llx\n", m, ifield, w(H), w(L),
             t(ts));
      } else if (code == 5) {
        // Three parts: ifield 0xabcd, syncField 0x12 and L 0x600 give 0xabcd000120000600.
        const std::uint64_t wr = (static_cast<std::uint64_t>(ifield & 0xFFFF) << 48) |
                                 (static_cast<std::uint64_t>(syncField) << 28) | L;
        line("received WR High TS: m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: WR=0x%016llx\n", m, ifield, w(H), w(L),
             t(wr));
      } else if (code == 6) {
        const std::uint64_t disc = (sync & 0xFFFFFFFFF0000000ull) | (L & 0x0FFFFFFFu);
        line("received OXEL Disc: m=%d, 0x%05x:  H=0x%08lx L=0x%08lx: TS=0x%016llx\n", m, ifield, w(H), w(L), t(disc));
      } else {
        line("received undefined information code: %d\n", code);
      }
    } else if (kind == 1) {
      line("Wave form data is not supported!!!\n");
      left = 0;
    } else {
      // `left` no longer counts this item: a bad fourth item of five prints (10 2).
      line("bad event data (%d %d) - (0x%08lx 0x%08lx)\n", total, left, w(H), w(L));
      left = 0;
    }
  }
}

int writeReferenceListing(std::FILE *in, const char *name, std::FILE *out) {
  Out = out;
  static std::uint32_t block[16384];
  line("reading from %s\n", name);
  int blocks = 0;
  std::size_t got = 0;
  // A short final read is not listed; only its byte count reaches the closing line.
  while ((got = std::fread(block, 1, sizeof block, in)) == sizeof block) {
    ++blocks;
    line("buffer len=%d bytes\n", static_cast<int>(got));
    line(">\n");
    for (int i = 0; i < 128; ++i) {
      line("0x%08lx ", w(block[i]));
      if (i % 8 == 7) line("\n");
    }
    std::int32_t dataLength;
    std::memcpy(&dataLength, reinterpret_cast<const char *>(block) + 20, 4);
    line("data length = %d bytes\n", dataLength);
    writeReferenceItems(block + 6, dataLength, out);
  }
  line("reading data file terminated after %d blocks with bytes = %d\n", blocks, static_cast<int>(got));
  if (std::ferror(in)) {
    line("read from %s failed\n", name);
    return 16;
  }
  return 0;
}
