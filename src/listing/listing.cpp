/*
 * Builds the lines of the listing. Most functions take a write position from lineStart, move it
 * along through a chain of put calls and hand the end to lineEnd; the two lines that show a path
 * go through outputText and outputBytes instead. The functions do not check for room as they
 * write: the constants below add up the widest form of the lines, and the static asserts hold
 * these to MaxLineLength. A change to a line's text or to a field's width must be made in its
 * constant too.
 */
#include "listing/listing.h"

#include "format/block_format.h"
#include "format/number_format.h"
#include "io/output_buffer.h"

// Widest form of each line: its fixed text plus the widest value of each
// field, by the digits the field can take.
template <std::size_t N>
constexpr std::size_t textLength(const char (&)[N]) { return N - 1; }
/// The decimal digits of the largest value of a field of `bits` bits.
constexpr std::size_t decimalDigits(unsigned bits) {
  // Starts at 1 because even 0 takes a digit. For 7 bits, `most` runs 127, 12, 1: two divisions,
  // so three digits.
  std::size_t digits = 1;
  for (std::uint64_t most = valuesOf(bits) - 1; most >= 10; most /= 10) ++digits;
  return digits;
}
// Four bits to a digit, rounded up: 20 bits give 23 / 4 = 5 digits.
constexpr std::size_t hexDigits(unsigned bits) { return (bits + 3) / 4; }
constexpr std::size_t Int32Digits = 11;     // "%d" of a signed 32-bit value: a sign and 10 digits
constexpr std::size_t WordDigits = hexDigits(32);  // H, L and dump words: "%08lx"
constexpr std::size_t TimeDigits = hexDigits(64);  // TS and WR: "%016llx"
constexpr std::size_t AdcValueDigits = 4;   // "%04x": one more than its 12 bits need
constexpr std::size_t IfieldDigits = hexDigits(InfoFieldBits);  // "%05x"
constexpr std::size_t HitDigits = decimalDigits(AdcHitBits);
constexpr std::size_t ModuleDigits = decimalDigits(AdcModuleBits);  // module and m
constexpr std::size_t AsicDigits = decimalDigits(AdcAsicBits);
constexpr std::size_t ChannelDigits = decimalDigits(AdcChannelBits);
// Ties the widths to the field sizes of the block format: a field that grows by a digit stops the
// build here.
static_assert(ModuleDigits == 2 && AsicDigits == 2 && ChannelDigits == 3 && IfieldDigits == 5);
constexpr std::size_t WordsAndTimeDigits = 2 * WordDigits + TimeDigits;

constexpr std::size_t AdcLineWidest =
    textLength("adc data: 0x hit= module= asic= channel=: H=0x L=0x: TS=0x\n") + AdcValueDigits + HitDigits +
    ModuleDigits + AsicDigits + ChannelDigits + WordsAndTimeDigits;
// "WR High TS" is just as long, and ": WR=0x" is as long as ": TS=0x", so this one bound covers
// all four lines.
constexpr std::size_t InfoLineWidest =  // PAUSE, RESUME, SYNC100 and WR High: "SYNC100 TS" is the longest name
    textLength("received SYNC100 TS: m=, ifield=0x: H=0x L=0x: TS=0x\n") + ModuleDigits + IfieldDigits +
    WordsAndTimeDigits;
constexpr std::size_t DiscLineWidest =
    textLength("received OXEL Disc: m=, 0x:  H=0x L=0x: TS=0x\n") + ModuleDigits + IfieldDigits + WordsAndTimeDigits;
constexpr std::size_t BadLineWidest = textLength("bad event data ( ) - (0x 0x)\n") + 2 * Int32Digits + 2 * WordDigits;
// Eight words of 3 + 8 characters and the newline: 89.
constexpr std::size_t DumpLineWidest = DumpWordsPerLine * (textLength("0x ") + WordDigits) + textLength("\n");
// The longest of the lines that show one number between fixed texts.
constexpr std::size_t NumberLineWidest = textLength("received undefined information code: \n") + Int32Digits;
constexpr std::size_t FixedLineWidest = textLength("Wave form data is not supported!!!\n");

// 59 characters of fixed text, 4 + 1 + 2 + 2 + 3 digits for the fields and 32 for the two words
// and the time.
static_assert(AdcLineWidest == 103);
// FormatOverrun is added because a put function may store a few bytes past the position it
// returns, and those bytes need room too.
static_assert(AdcLineWidest + FormatOverrun <= MaxLineLength);
static_assert(InfoLineWidest + FormatOverrun <= MaxLineLength);
static_assert(DiscLineWidest + FormatOverrun <= MaxLineLength);
static_assert(BadLineWidest + FormatOverrun <= MaxLineLength);
static_assert(DumpLineWidest + FormatOverrun <= MaxLineLength);
static_assert(NumberLineWidest + FormatOverrun <= MaxLineLength);
static_assert(FixedLineWidest + FormatOverrun <= MaxLineLength);
static_assert(textLength("reading data file terminated after  blocks with bytes = \n") + 2 * DecimalMaxLength <=
              MaxLineLength);

/// A line of fixed text alone.
template <std::size_t N>
static void listFixedLine(const char (&text)[N]) {
  char *p = lineStart();
  p = putText(p, text);
  lineEnd(p);
}

/// "<head>%d<tail>": a line that shows one number between two fixed texts.
template <std::size_t Head, std::size_t Tail>
static void listNumberLine(const char (&head)[Head], std::int32_t value, const char (&tail)[Tail]) {
  char *p = lineStart();
  p = putText(p, head);
  p = putDecimal(p, value);
  p = putText(p, tail);
  lineEnd(p);
}

// A path has no fixed greatest length, so it cannot be promised to fit in MaxLineLength and is not
// written through lineStart. It must end in a NUL, which strlen looks for.
void listReadingFrom(const char *path) {
  outputText("reading from ");
  outputBytes(path, std::strlen(path));
  outputText("\n");
}

void listReadFailed(const char *path) {
  outputText("read from ");
  outputBytes(path, std::strlen(path));
  outputText(" failed\n");
}

// Both totals are 64-bit, so the bound for this line allows DecimalMaxLength for each, not
// Int32Digits.
void listSummary(std::int64_t blocks, std::int64_t bytes) {
  char *p = lineStart();
  p = putText(p, "reading data file terminated after ");
  p = putDecimal(p, blocks);
  p = putText(p, " blocks with bytes = ");
  p = putDecimal(p, bytes);
  p = putText(p, "\n");
  lineEnd(p);
}

void listBufferLength(std::int32_t bytes) { listNumberLine("buffer len=", bytes, " bytes\n"); }

void listDumpStart() { listFixedLine(">\n"); }

void listDumpLine(const std::uint32_t *words) {
  char *p = lineStart();
  // Reads exactly DumpWordsPerLine words, so the caller must have that many left. The space after
  // the last word stays, before the newline.
  for (std::size_t i = 0; i < DumpWordsPerLine; ++i) {
    p = putText(p, "0x");
    p = putHex32(p, words[i]);
    p = putText(p, " ");
  }
  p = putText(p, "\n");
  lineEnd(p);
}

void listDataLength(std::int32_t bytes) { listNumberLine("data length = ", bytes, " bytes\n"); }

void listBlockLength(std::int32_t words) { listNumberLine("Block received length ", words, "\n"); }

/// The tail of every item line that shows its words and a time:
/// "H=0x%08lx L=0x%08lx<label>%016llx\n", with ": TS=0x" or ": WR=0x" as `label`.
static char *putWordsAndTime(char *p, std::uint32_t H, std::uint32_t L, const char (&label)[8], std::uint64_t time) {
  __m128i words, timeDigits;
  // One call makes all 32 digits. H is the high half of the first value, so its digits are the
  // first eight of `words` and those of L the last eight: H = 0x12 and L = 0x34 give
  // 0000001200000034.
  hexDigits16x2(std::uint64_t{H} << 32 | L, time, &words, &timeDigits);
  p = putText(p, "H=0x");
  p = putFirst8(p, words);
  p = putText(p, " L=0x");
  p = putLast8(p, words);
  // The type of `label` admits only literals of seven characters and a NUL, which keeps the width
  // counted for ": TS=0x" true for each label.
  p = putText(p, label);
  p = put16(p, timeDigits);
  return putText(p, "\n");
}

// The fields must already be cut to their bit widths, since AdcLineWidest counts only the digits
// those widths allow. The value has 12 bits but is shown with four digits, so the first is 0.
void listAdc(std::uint32_t value, std::uint32_t hit, std::uint32_t module, std::uint32_t asic,
             std::uint32_t channel, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
  char *p = lineStart();
  p = putText(p, "adc data: 0x");
  p = putHex12(p, value);
  p = putText(p, " hit=");
  p = putSmallDecimal(p, hit);
  p = putText(p, " module=");
  p = putSmallDecimal(p, module);
  p = putText(p, " asic=");
  p = putSmallDecimal(p, asic);
  p = putText(p, " channel=");
  p = putSmallDecimal(p, channel);
  p = putText(p, ": ");
  p = putWordsAndTime(p, H, L, ": TS=0x", TS);
  lineEnd(p);
}

/// "<head>m=%d, ifield=0x%05x: H=0x%08lx L=0x%08lx: <label>=0x%016llx\n"
template <std::size_t N>
static void listInfoLine(const char (&head)[N], std::uint32_t m, std::uint32_t ifield, std::uint32_t H,
                         std::uint32_t L, const char (&label)[8], std::uint64_t time) {
  // `head` ends in "m=", so the number follows it directly. Its length is not checked here: a head
  // longer than the SYNC100 one would need a larger InfoLineWidest.
  char *p = lineStart();
  p = putText(p, head);
  p = putSmallDecimal(p, m);
  p = putText(p, ", ifield=0x");
  p = putHex20(p, ifield);
  p = putText(p, ": ");
  p = putWordsAndTime(p, H, L, label, time);
  lineEnd(p);
}

void listPause(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
  listInfoLine("received PAUSE: m=", m, ifield, H, L, ": TS=0x", TS);
}

void listResume(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
  listInfoLine("received RESUME: m=", m, ifield, H, L, ": TS=0x", TS);
}

void listSync100(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
  listInfoLine("received SYNC100 TS: m=", m, ifield, H, L, ": TS=0x", TS);
}

void listWrHigh(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t WR) {
  listInfoLine("received WR High TS: m=", m, ifield, H, L, ": WR=0x", WR);
}

void listDisc(std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
  // Unlike the other information lines: no "ifield=" label, two spaces before "H=".
  char *p = lineStart();
  p = putText(p, "received OXEL Disc: m=");
  p = putSmallDecimal(p, m);
  p = putText(p, ", 0x");
  p = putHex20(p, ifield);
  p = putText(p, ":  ");
  p = putWordsAndTime(p, H, L, ": TS=0x", TS);
  lineEnd(p);
}

void listUndefinedCode(std::uint32_t code) {
  // The number line takes a signed value; codes below 2^31 come through the cast unchanged.
  listNumberLine("received undefined information code: ", static_cast<std::int32_t>(code), "\n");
}

void listWaveForm() { listFixedLine("Wave form data is not supported!!!\n"); }

void listBadItem(std::int32_t words, std::int32_t wordsLeft, std::uint32_t H, std::uint32_t L) {
  char *p = lineStart();
  p = putText(p, "bad event data (");
  // Both counts are written as full signed numbers, hence the two Int32Digits in BadLineWidest.
  p = putDecimal(p, words);
  p = putText(p, " ");
  p = putDecimal(p, wordsLeft);
  p = putText(p, ") - (0x");
  p = putHex32(p, H);
  p = putText(p, " 0x");
  p = putHex32(p, L);
  p = putText(p, ")\n");
  lineEnd(p);
}
