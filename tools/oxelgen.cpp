// Writes OXEL data files:
//   oxelgen sample FILE           the small sample run shipped with the project
//   oxelgen run FILE BLOCKS [SEED [FAULT]]
//                                 a realistic run of full blocks, for benchmarks; with FAULT, module 5
//                                 goes wrong, for the check against a reference and its alarms:
//                                 "stops" (no ADC item from half-way), "halves" (half its ADC items),
//                                 "shifts" (its ADC values halved), "fades" (from half-way one ADC
//                                 item in 8 left), "pause" (a PAUSE in the last block, no RESUME after it)
//   oxelgen seeds DIR             the fuzzers' seed inputs, in DIR/listing and DIR/decoder
//   oxelgen demo FILE             a run that looks like a real one, with a few faults, for the check
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "block_builder.h"

static const std::array<std::uint32_t, 5> SampleHeader = {0x0000aa01, 0x00000001, 0x12345678, 0x9abcdef0, 0x00000000};

/// Three blocks and a 100-byte tail, with an item of every kind.
static std::string sampleRun() {
  BlockContent first{SampleHeader, {}, {
      {adcWord(1, 3, 2, 17, 0x2a5), 0x0000100a},               // before any SYNC100: high bits 0
      {infoWord(3, 4, 0x00012), 0x00000400},                   // SYNC100
      {adcWord(1, 3, 2, 17, 0x2a7), 0xf0000480},               // bits 31-28 of L are not time
      {adcWord(0, 63, 15, 127, 0xfff), 0x00000500},
      {infoWord(3, 6, 0x00012), 0x00000532},                   // Disc
      {infoWord(3, 2, 0x00013), 0x80000000},                   // PAUSE: L ORed whole
      {infoWord(3, 3, 0x00013), 0x00000100},                   // RESUME
      {infoWord(3, 5, 0x0abcd), 0x00000600},                   // WR High
      {infoWord(3, 0, 0), 0},                                  // undefined code 0
      {adcWord(1, 4, 0, 3, 0x001), 0x00000700},
  }, 0};
  BlockContent second{SampleHeader, {}, {
      {adcWord(1, 3, 2, 18, 0x100), 0x00000010},               // SYNC100 of the last block is gone
      {infoWord(3, 4, 0x00013), 0x00000000},
      {adcWord(1, 3, 2, 18, 0x101), 0x00000020},
      {0x00000000, 0x00000000},                                // bad item: ends this block
      {adcWord(1, 3, 2, 18, 0x102), 0x00000030},
  }, 0};
  second.header[1] = 2;
  BlockContent third{SampleHeader, 13, {                          // 3 words: one item
      {0x40000000, 0x00000000},                                // wave form: ends this block
  }, 0};
  third.header[1] = 3;
  return blockBytes(first) + blockBytes(second) + blockBytes(third) + std::string(100, '\x5a');
}

// How module 5 of a generated run goes wrong, if it does.
enum class RunFault { None, Stops, Halves, Shifts, Fades, Pause };
inline constexpr std::uint32_t FaultyModule = 5;

/// Full blocks of mostly ADC items over every module, ASIC and channel, a
/// SYNC100 item every few hundred items, and some Disc, pause, resume and WR
/// items; `fault` is what goes wrong from this block on.
static std::string runBlock(std::uint64_t &state, std::uint32_t blockNumber, std::uint32_t &syncCount,
                            RunFault fault = RunFault::None) {
  BlockContent content{{0x0000aa01, blockNumber, 0, 0, 0}, {}, {}, 0};
  const std::size_t items = PayloadCapacity / 8;
  std::uint32_t time = 0;
  for (std::size_t i = 0; i < items; ++i) {
    const std::uint64_t r = nextRandom(state);
    const std::uint32_t L = static_cast<std::uint32_t>(r >> 32);
    time += 1 + static_cast<std::uint32_t>(r & 0x3F);
    const std::uint32_t m = static_cast<std::uint32_t>(r >> 8) & 0x3F;
    if (i % 300 == 0) {
      ++syncCount;
      content.items.push_back({infoWord(m, 4, syncCount & 0xFFFFF), syncCount << 4});
      time = 0;
    } else if (r % 97 == 0) {
      content.items.push_back({infoWord(m, 6, static_cast<std::uint32_t>(r >> 40)), time});
    } else if (r % 1009 == 0) {
      content.items.push_back({infoWord(m, 2 + static_cast<std::uint32_t>(r >> 60) % 2, syncCount), L});
    } else if (r % 1013 == 0) {
      content.items.push_back({infoWord(m, 5, static_cast<std::uint32_t>(r >> 44)), L});
    } else {
      std::uint32_t H = 3u << 30 | (static_cast<std::uint32_t>(r) & 0x3FFFFFFFu);
      if ((H >> 23 & 0x3F) == FaultyModule) {
        if (fault == RunFault::Stops || (fault == RunFault::Halves && (r >> 62) % 2 == 0) ||
            (fault == RunFault::Fades && (r >> 61) % 8 != 0))
          continue;
        if (fault == RunFault::Shifts) H = (H & ~0xFFFu) | (H & 0xFFFu) / 2;
      }
      content.items.push_back({H, (L & 0xF0000000u) | (time & 0x0FFFFFFFu)});
    }
  }
  // The block's last item, with no RESUME after it: the block is full.
  if (fault == RunFault::Pause) content.items.back() = {infoWord(FaultyModule, 2, syncCount), 0};
  return blockBytes(content);
}

static bool writeFile(const char *path, const std::string &bytes);

/// 128 blocks of four modules whose spectra have a pedestal and a peak; ASIC
/// 9 of module 7 is silent, channel 40 of module 12 is hot, the beam drops
/// for a stretch in the middle, module 5's SYNC100 time goes back once, and
/// block 77 holds a bad item.
static std::string demoRun() {
  static const std::uint32_t Modules[] = {2, 5, 7, 12};
  std::uint64_t state = 0xD15EA5E;
  std::uint64_t time[4] = {0x100, 0x100, 0x100, 0x100};
  bool setBack = false;
  std::string bytes;
  for (std::uint32_t b = 1; b <= 128; ++b) {
    BlockContent content{{0x0000aa01, b, 0, 0, 0}, {}, {}, 0};
    const bool quiet = b >= 60 && b < 70;  // the beam dropped
    const std::size_t items = quiet ? 900 : PayloadCapacity / 8 - 8;
    if (b == 60) content.items.push_back({infoWord(2, 2, 0), 0});
    for (std::size_t i = 0; i < items; ++i) {
      const std::uint64_t r = nextRandom(state);
      const std::size_t k = r % 4;
      const std::uint32_t m = Modules[k];
      if (i % 400 == 0) {
        time[k] += 0x40000;
        // Once, in block 41, module 5's clock is set back.
        const bool back = m == 5 && b == 41 && !setBack;
        setBack = setBack || back;
        const std::uint64_t t = back ? time[k] - 0x2000000 : time[k];
        content.items.push_back({infoWord(m, 4, static_cast<std::uint32_t>(t >> 28) & 0xFFFFF), static_cast<std::uint32_t>(t)});
        continue;
      }
      std::uint32_t asic = static_cast<std::uint32_t>(r >> 8) % 16;
      if (m == 7 && asic == 9) asic = 8;  // a silent ASIC
      std::uint32_t channel = static_cast<std::uint32_t>(r >> 16) % 64;
      if (m == 12 && (r >> 40) % 7 == 0) channel = 40;  // a hot channel
      // A pedestal near 180 for most items, a peak near 1400 with a tail for the rest.
      const double u1 = static_cast<double>((r >> 24) & 0xFFFF) / 65536.0 + 1e-9;
      const double u2 = static_cast<double>((r >> 44) & 0xFFFFF) / 1048576.0;
      const double gauss = std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307 * u2);
      double value = (r >> 60) < 11 ? 180 + 12 * gauss : 1400 + 90 * gauss + ((r >> 58) == 0 ? 900 * u2 : 0);
      value = std::clamp(value, 0.0, 4095.0);
      content.items.push_back({adcWord((r >> 5) & 1, m, asic, channel, static_cast<std::uint32_t>(value)),
                               static_cast<std::uint32_t>(time[k] + i) & 0x0FFFFFFF});
    }
    if (b == 69) content.items.push_back({infoWord(2, 3, 0), 0});
    if (b == 77) content.items.insert(content.items.begin() + 3000, {0x12345678, 0x9abcdef0});
    bytes += blockBytes(content);
  }
  return bytes;
}

/// A decoder fuzzer input: the length word, then the payload's items.
static std::string decoderInput(std::int32_t dataLength, const std::vector<DataItem> &items, std::size_t fillBytes = 0) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &dataLength, 4);
  for (const DataItem &item : items) bytes.append(reinterpret_cast<const char *>(&item), sizeof item);
  return bytes + std::string(fillBytes, '\xff');
}

/// Seed inputs for the fuzzers: a valid block, each length word of
/// interest, a bad item, a wave-form item, a partial block.
static bool writeSeeds(const std::string &dir) {
  const std::vector<DataItem> items = {
      {adcWord(1, 3, 2, 17, 0x2a5), 0x0000100a}, {infoWord(3, 4, 0x00012), 0x00000400},
      {adcWord(0, 63, 15, 127, 0xfff), 0xf0000500}, {infoWord(3, 6, 0x00012), 0x00000532},
      {infoWord(3, 2, 0x00013), 0x80000000}, {infoWord(3, 3, 0x00013), 0x00000100},
      {infoWord(3, 5, 0x0abcd), 0x00000600}, {infoWord(3, 15, 0), 0}};
  std::vector<DataItem> bad = items, wave = items;
  bad.insert(bad.begin() + 2, {0x12345678, 0x9abcdef0});
  wave.insert(wave.begin() + 2, {0x40000000, 0});
  const std::string valid = blockBytes({SampleHeader, {}, items, 0});
  const std::pair<const char *, std::string> listing[] = {
      {"valid_block", valid},
      {"two_blocks_and_tail", valid + blockBytes({SampleHeader, {}, bad, 0}) + std::string(100, '\x5a')},
      {"partial_block", valid.substr(0, 1000)},
      {"bad_item", blockBytes({SampleHeader, {}, bad, 0})},
      {"wave_form_item", blockBytes({SampleHeader, {}, wave, 0})},
      {"length_13", blockBytes({SampleHeader, 13, items, 0})},
      {"length_negative", blockBytes({SampleHeader, -8, items, 0})},
      {"length_65536_all_ones", blockBytes({{}, 65536, {}, 0xffffffff})},
      {"length_max_all_ones", blockBytes({{}, 0x7fffffff, {}, 0xffffffff})},
      {"length_min_all_ones", blockBytes({{}, -0x7fffffff - 1, {}, 0xffffffff})},
  };
  const std::pair<const char *, std::string> decoder[] = {
      {"items", decoderInput(static_cast<std::int32_t>(items.size() * 8), items)},
      {"bad_item", decoderInput(static_cast<std::int32_t>(bad.size() * 8), bad)},
      {"wave_form_item", decoderInput(static_cast<std::int32_t>(wave.size() * 8), wave)},
      {"length_0", decoderInput(0, items)},
      {"length_4", decoderInput(4, items)},
      {"length_12", decoderInput(12, items)},
      {"length_13", decoderInput(13, items)},
      {"length_negative", decoderInput(-8, items)},
      {"length_65512_all_ones", decoderInput(65512, {}, PayloadCapacity)},
      {"length_65536_all_ones", decoderInput(65536, {}, PayloadCapacity)},
      {"length_max", decoderInput(0x7fffffff, items)},
      {"length_min", decoderInput(-0x7fffffff - 1, items)},
  };
  for (const char *sub : {"", "/listing", "/decoder"}) mkdir((dir + sub).c_str(), 0755);
  for (const auto &[name, bytes] : listing)
    if (!writeFile((dir + "/listing/" + name).c_str(), bytes)) return false;
  for (const auto &[name, bytes] : decoder)
    if (!writeFile((dir + "/decoder/" + name).c_str(), bytes)) return false;
  return true;
}

static int usage() {
  std::fputs("usage: oxelgen sample FILE\n       oxelgen run FILE BLOCKS [SEED [stops|halves|shifts|fades|pause]]\n"
             "       oxelgen seeds DIR\n"
             "       oxelgen demo FILE\n", stderr);
  return 1;
}

static bool writeFile(const char *path, const std::string &bytes) {
  std::FILE *out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "sample") == 0) {
    if (writeFile(argv[2], sampleRun())) return 0;
  } else if (argc == 3 && std::strcmp(argv[1], "demo") == 0) {
    if (writeFile(argv[2], demoRun())) return 0;
  } else if (argc == 3 && std::strcmp(argv[1], "seeds") == 0) {
    if (writeSeeds(argv[2])) return 0;
  } else if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "run") == 0) {
    const long blocks = std::strtol(argv[3], nullptr, 10);
    std::uint64_t state = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) | 1 : 0x9E3779B97F4A7C15u;
    static const char *const Faults[] = {"", "stops", "halves", "shifts", "fades", "pause"};
    RunFault fault = RunFault::None;
    for (std::size_t k = 1; argc == 6 && k < std::size(Faults); ++k)
      if (std::strcmp(argv[5], Faults[k]) == 0) fault = static_cast<RunFault>(k);
    if (blocks <= 0 || (argc == 6 && fault == RunFault::None)) return usage();
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) return usage();
    std::uint32_t syncCount = 0;
    bool written = true;
    for (long b = 0; b < blocks && written; ++b) {
      // Module 5 stops or fades half-way; the PAUSE comes in the last block; the rest go wrong throughout.
      const bool halfWay = fault == RunFault::Stops || fault == RunFault::Fades;
      const RunFault now = (halfWay && b < blocks / 2) || (fault == RunFault::Pause && b + 1 < blocks)
                               ? RunFault::None
                               : fault;
      const std::string block = runBlock(state, static_cast<std::uint32_t>(b + 1), syncCount, now);
      written = std::fwrite(block.data(), 1, block.size(), out) == block.size();
    }
    if (std::fclose(out) == 0 && written) return 0;
  } else {
    return usage();
  }
  std::fprintf(stderr, "oxelgen: cannot write %s\n", argv[2]);
  return 1;
}
