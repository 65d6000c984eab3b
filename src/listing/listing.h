// The lines of the listing, one function per line format. Each writes one
// whole line to the output buffer; the text is fixed, hex digits are lower
// case, and H and L always show all eight digits of their word.
#pragma once

#include <cstddef>
#include <cstdint>

// The head dump: the first 512 bytes of a block, as 128 words, eight to a line.
inline constexpr std::size_t DumpWords = 128;
inline constexpr std::size_t DumpWordsPerLine = 8;

/// "reading from %s\n"
void listReadingFrom(const char *path);
/// "read from %s failed\n"
void listReadFailed(const char *path);
/// "reading data file terminated after %d blocks with bytes = %d\n"
void listSummary(std::int64_t blocks, std::int64_t bytes);

/// "buffer len=%d bytes\n"
void listBufferLength(std::int32_t bytes);
/// ">\n"
void listDumpStart();
/// DumpWordsPerLine words as "0x%08lx " each, then "\n".
void listDumpLine(const std::uint32_t *words);
/// "data length = %d bytes\n"
void listDataLength(std::int32_t bytes);

/// "Block received length %d\n"
void listBlockLength(std::int32_t words);
/// "adc data: 0x%04x hit=%d module=%d asic=%d channel=%d: H=0x%08lx L=0x%08lx: TS=0x%016llx\n"
void listAdc(std::uint32_t value, std::uint32_t hit, std::uint32_t module, std::uint32_t asic,
             std::uint32_t channel, std::uint32_t H, std::uint32_t L, std::uint64_t TS);
/// "received PAUSE: m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: TS=0x%016llx\n"
void listPause(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS);
/// "received RESUME: m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: TS=0x%016llx\n"
void listResume(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS);
/// "received SYNC100 TS: m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: TS=0x%016llx\n"
void listSync100(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS);
/// "received WR High TS: m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: WR=0x%016llx\n"
void listWrHigh(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t WR);
/// "received OXEL Disc: m=%d, 0x%05x:  H=0x%08lx L=0x%08lx: TS=0x%016llx\n"
void listDisc(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS);
/// "received undefined information code: %d\n"
void listUndefinedCode(std::uint32_t code);
/// "Wave form data is not supported!!!\n"
void listWaveForm();
/// "bad event data (%d %d) - (0x%08lx 0x%08lx)\n"
void listBadItem(std::int32_t words, std::int32_t wordsLeft, std::uint32_t H, std::uint32_t L);
