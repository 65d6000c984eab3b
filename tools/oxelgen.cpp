// Writes OXEL data files:
//   oxelgen sample FILE           the small sample run shipped with the project
//   oxelgen run FILE BLOCKS [SEED] a healthy run as a detector takes it, for benchmarks and tests
//   oxelgen run FILE BLOCKS SEED FAULT
//                                 the same run with its first module gone wrong, for the check against
//                                 a reference and its alarms: "stops" (no ADC item from half-way),
//                                 "halves" (half its ADC items), "shifts" (its ADC values halved throughout),
//                                 "fades" (from half-way one ADC item in 8 left), "pause" (a PAUSE in the
//                                 last block with no RESUME after it), "gain" (from half-way its ADC values
//                                 4/5 of what they were); "halves" too from half-way; or every module's
//                                 SYNC100 times jumping about from block to block: "jumps" (a broken clock)
//   oxelgen seeds DIR             the fuzzers' seed inputs, in DIR/listing and DIR/decoder
//   oxelgen demo FILE             a run that looks like a real one, with a few faults, for the check
//   oxelgen wide FILE BLOCKS [SEED]
//                                 a run of all 64 modules, damaged: a bad item in blocks BLOCKS/4, BLOCKS/2
//                                 and 3*BLOCKS/4, module 9's SYNC100 time set back once in block
//                                 BLOCKS/3 + 1, and a partial final block of 1000 bytes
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

/// A run as a healthy detector takes it: a few modules of 16 ASICs of 64
/// channels, each ASIC with its own pedestal and gain, so that a spectrum
/// has a pedestal, a full-energy peak, a lower peak and a falling
/// background; a clock that runs forward, with a round of SYNC100 items (one
/// per module, in order) every SyncPeriod ticks; a rate that drifts over the
/// run and drops now and then; modules that PAUSE and RESUME in pairs. A
/// block is written when it is full or when it has spanned FlushTicks, so
/// that a low rate shows as shorter blocks. Every seed makes its own run,
/// and every run checks sound with no notes.
// How the first module of a generated run goes wrong, if it does.
enum class RunFault { None, Stops, Halves, Shifts, Fades, Pause, Gain, Jumps };

class RunGenerator {
 public:
  /// A run of 8 to 24 modules from `seed`, or of every module where `everyModule`.
  explicit RunGenerator(std::uint64_t seed, bool everyModule = false) : state_(mix(seed)) {
    moduleCount_ = 8 + static_cast<std::uint32_t>(next() % 17);
    firstModule_ = static_cast<std::uint32_t>(next() % (ModuleCount - moduleCount_ + 1));
    if (everyModule) moduleCount_ = ModuleCount, firstModule_ = 0;
    for (std::uint32_t m = 0; m < moduleCount_; ++m) {
      Module &module = modules_[m];
      module.weight = 0.5 + uniform();
      module.peak = 1200 + 600 * uniform();
      for (Asic &asic : module.asics) {
        asic.pedestal = 150 + 100 * uniform();
        asic.noise = 6 + 6 * uniform();
        asic.gain = 0.92 + 0.16 * uniform();
      }
      totalWeight_ += module.weight;
    }
    ratePhase_[0] = 6.283185307 * uniform();
    ratePhase_[1] = 6.283185307 * uniform();
    time_ = SyncPeriod * (1 + next() % 4096);
    nextSync_ = (time_ / SyncPeriod + 1) * SyncPeriod;
  }

  /// Block `number`; the last one resumes every module still paused. From
  /// this block on, the first module goes wrong as `fault` says.
  std::string block(std::uint32_t number, bool last, RunFault fault = RunFault::None) {
    return blockBytes(content(number, last, fault));
  }

  /// The same block's header and items.
  BlockContent content(std::uint32_t number, bool last, RunFault fault = RunFault::None) {
    BlockContent content{{0x0000aa01, number, 0, 0, 0}, {}, {}, 0};
    std::vector<DataItem> &items = content.items;
    // A broken clock: the block's SYNC100 times off by up to 2^32 ticks, drawn from the block's number alone.
    syncJump_ = fault == RunFault::Jumps ? mix(number) % (std::uint64_t{1} << 32) : 0;
    // Room for a whole round of SYNC100 items and every RESUME at the end.
    const std::size_t room = PayloadCapacity / 8 - 2 * moduleCount_ - 4;
    const std::uint64_t flushAt = time_ + FlushTicks;
    while (items.size() < room && time_ < flushAt) {
      time_ += gap();
      while (time_ >= nextSync_ && items.size() < room) syncRound(items);
      resumeDue(items, time_);
      const std::uint64_t r = next();
      Module *module = pick(r);
      if (module == nullptr) continue;
      const std::uint32_t m = static_cast<std::uint32_t>(module - modules_) + firstModule_;
      if (r % 40000 == 0) {
        // A pause of one to eight SYNC100 periods.
        module->pausedUntil = time_ + SyncPeriod * (1 + (r >> 20) % 8);
        items.push_back(timeItem(m, InfoCode::Pause, time_));
      } else if (r % 97 == 1) {
        items.push_back({infoWord(m, 6, static_cast<std::uint32_t>(r >> 40) & 0xFFFFF), lowTime(time_)});
      } else {
        // Drawn whatever the fault, so that a faulty run is the healthy one but for its first module.
        DataItem item = adcItem(*module, m, r);
        if (m == firstModule_ && fault == RunFault::Shifts) item.H = (item.H & ~0xFFFu) | (item.H & 0xFFFu) / 2;
        if (m == firstModule_ && fault == RunFault::Gain) item.H = (item.H & ~0xFFFu) | (item.H & 0xFFFu) * 4 / 5;
        if (m != firstModule_ || !dropped(fault, r)) items.push_back(item);
      }
    }
    if (last) resumeDue(items, UINT64_MAX);
    if (fault == RunFault::Pause) items.push_back(timeItem(firstModule_, InfoCode::Pause, time_));
    return content;
  }

 private:
  static constexpr std::size_t ModuleCount = 64;
  static constexpr std::uint64_t SyncPeriod = 1 << 17;     // ticks between SYNC100 rounds
  static constexpr std::uint64_t FlushTicks = 30 * SyncPeriod;
  static constexpr double MeanGap = 420;                   // ticks between items at the mean rate
  enum class InfoCode : std::uint32_t { Pause = 2, Resume = 3, Sync100 = 4, WrHigh = 5 };

  struct Asic {
    double pedestal, noise, gain;
  };
  struct Module {
    double weight = 0, peak = 0;
    Asic asics[16];
    std::uint64_t pausedUntil = 0;  // 0: taking data
  };
  std::uint64_t syncJump_ = 0;  // added to the SYNC100 times of the block being made

  static std::uint64_t mix(std::uint64_t seed) {
    // splitmix64: neighbouring seeds give unrelated states, and none is zero.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return z != 0 ? z : 1;
  }
  std::uint64_t next() { return nextRandom(state_); }
  /// Whether `fault` drops the first module's ADC item drawn with `r`:
  /// by bits that choose neither the module, nor the ASIC and channel.
  static bool dropped(RunFault fault, std::uint64_t r) {
    return fault == RunFault::Stops || (fault == RunFault::Halves && (r >> 24) % 2 == 0) ||
           (fault == RunFault::Fades && (r >> 24) % 8 != 0);
  }
  double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  /// Nearly normal, from four uniform pieces of one random word.
  static double gauss(std::uint64_t r) {
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += static_cast<double>((r >> (16 * i)) & 0xFFFF) / 65536.0;
    return (sum - 2) * 1.7320508;
  }
  static std::uint32_t lowTime(std::uint64_t t) { return static_cast<std::uint32_t>(t & TimeLowMask); }
  /// A PAUSE, RESUME or SYNC100 item at time `t`: its bits 47-28 in ifield, the rest in L.
  static DataItem timeItem(std::uint32_t m, InfoCode code, std::uint64_t t) {
    return {infoWord(m, static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(t >> InfoTimeShift) & 0xFFFFF),
            lowTime(t)};
  }

  /// Ticks to the next item: exponential, at a rate that drifts slowly over
  /// the run, with a drop to a fifth for a few rounds now and then.
  std::uint64_t gap() {
    const double round = static_cast<double>(time_ / SyncPeriod);
    double rate = 1 + 0.3 * std::sin(round / 900 + ratePhase_[0]) + 0.15 * std::sin(round / 170 + ratePhase_[1]);
    if (std::fmod(round + ratePhase_[0] * 1000, 5000) < 120) rate *= 0.2;
    return 1 + static_cast<std::uint64_t>(-MeanGap / rate * std::log(1 - uniform()));
  }

  /// A module by its weight, or nullptr if the one drawn is paused.
  Module *pick(std::uint64_t r) {
    double at = static_cast<double>(r >> 40) / 16777216.0 * totalWeight_;
    for (std::uint32_t m = 0; m < moduleCount_; ++m) {
      if ((at -= modules_[m].weight) < 0 || m + 1 == moduleCount_)
        return modules_[m].pausedUntil != 0 ? nullptr : &modules_[m];
    }
    return nullptr;
  }

  /// One SYNC100 item for each module in order, and a WR High item.
  void syncRound(std::vector<DataItem> &items) {
    for (std::uint32_t m = 0; m < moduleCount_; ++m)
      items.push_back(timeItem(m + firstModule_, InfoCode::Sync100, nextSync_ + m + syncJump_));
    items.push_back({infoWord(firstModule_, static_cast<std::uint32_t>(InfoCode::WrHigh),
                              static_cast<std::uint32_t>(nextSync_ >> 48) & 0xFFFF),
                     static_cast<std::uint32_t>(nextSync_)});
    nextSync_ += SyncPeriod;
  }

  /// A RESUME for each module whose pause is over by `t`.
  void resumeDue(std::vector<DataItem> &items, std::uint64_t t) {
    for (std::uint32_t m = 0; m < moduleCount_; ++m) {
      Module &module = modules_[m];
      if (module.pausedUntil == 0 || module.pausedUntil > t) continue;
      items.push_back(timeItem(m + firstModule_, InfoCode::Resume, std::min(module.pausedUntil, time_)));
      module.pausedUntil = 0;
    }
  }

  /// An ADC item of `module`: the pedestal for most, else the peak, a lower
  /// peak or the background, scaled by its ASIC's gain; a hit above the pedestal.
  DataItem adcItem(const Module &module, std::uint32_t m, std::uint64_t r) {
    const std::uint32_t asicNumber = static_cast<std::uint32_t>(r >> 8) % 16;
    const std::uint32_t channel = static_cast<std::uint32_t>(r >> 12) % 64;
    const Asic &asic = module.asics[asicNumber];
    const std::uint64_t shape = next();
    const unsigned kind = static_cast<unsigned>(shape % 100);
    double value;
    if (kind < 55) {
      value = asic.pedestal + asic.noise * gauss(shape >> 8);
    } else if (kind < 80) {
      value = asic.pedestal + asic.gain * module.peak * (1 + 0.04 * gauss(shape >> 8));
    } else if (kind < 88) {
      value = asic.pedestal + asic.gain * module.peak * 0.45 * (1 + 0.06 * gauss(shape >> 8));
    } else {
      const double u = static_cast<double>((shape >> 12) & 0xFFFFF) / 1048576.0;
      value = asic.pedestal + asic.noise * 6 - 350 * std::log(1 - u);
    }
    value = std::clamp(value, 0.0, 4095.0);
    const std::uint32_t hit = value > asic.pedestal + 5 * asic.noise;
    return {adcWord(hit, m, asicNumber, channel, static_cast<std::uint32_t>(value)), lowTime(time_)};
  }

  std::uint64_t state_;
  std::uint32_t moduleCount_ = 0, firstModule_ = 0;
  Module modules_[ModuleCount];
  double totalWeight_ = 0;
  double ratePhase_[2] = {};
  std::uint64_t time_ = 0, nextSync_ = 0;
};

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

/// A run of every module, damaged as the usage says, into `out`.
static bool writeWideRun(std::FILE *out, long blocks, std::uint64_t seed) {
  RunGenerator run(seed, true);
  constexpr std::uint32_t SetBackModule = 9;
  bool written = true, setBack = false;
  for (long b = 1; b <= blocks && written; ++b) {
    BlockContent content = run.content(static_cast<std::uint32_t>(b), b == blocks);
    std::vector<DataItem> &items = content.items;
    if (b == blocks / 3 + 1)
      for (DataItem &item : items) {
        // The block's first SYNC100 of the module, its time taken back by far.
        if (setBack || item.H >> 30 != 2 || (item.H >> 24 & 0x3F) != SetBackModule || (item.H >> 20 & 0xF) != 4)
          continue;
        item.H = (item.H & ~0xFFFFFu) | ((item.H & 0xFFFFF) - std::min(item.H & 0xFFFFF, 0x100u));
        item.L = 0;
        setBack = true;
      }
    if ((b == blocks / 4 || b == blocks / 2 || b == blocks * 3 / 4) && items.size() > 100)
      items.insert(items.begin() + 100, {0x12345678, 0x9abcdef0});
    const std::string bytes = blockBytes(content);
    written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  }
  const std::string tail = blockBytes(run.content(static_cast<std::uint32_t>(blocks + 1), true)).substr(0, 1000);
  return written && std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
}

static int usage() {
  std::fputs("usage: oxelgen sample FILE\n       oxelgen run FILE BLOCKS [SEED [stops|halves|shifts|fades|pause|gain|jumps]]\n"
             "       oxelgen wide FILE BLOCKS [SEED]\n"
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
    RunGenerator run(argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 0);
    static const char *const Faults[] = {"", "stops", "halves", "shifts", "fades", "pause", "gain", "jumps"};
    RunFault fault = RunFault::None;
    for (std::size_t k = 1; argc == 6 && k < std::size(Faults); ++k)
      if (std::strcmp(argv[5], Faults[k]) == 0) fault = static_cast<RunFault>(k);
    if (blocks <= 0 || (argc == 6 && fault == RunFault::None)) return usage();
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) return usage();
    bool written = true;
    for (long b = 0; b < blocks && written; ++b) {
      // It stops, halves, fades or its gain steps half-way; the PAUSE comes in the last block; the rest go
      // wrong throughout.
      const bool halfWay = fault == RunFault::Stops || fault == RunFault::Fades || fault == RunFault::Halves ||
                           fault == RunFault::Gain;
      const RunFault now = (halfWay && b < blocks / 2) || (fault == RunFault::Pause && b + 1 < blocks) ? RunFault::None : fault;
      const std::string block = run.block(static_cast<std::uint32_t>(b + 1), b + 1 == blocks, now);
      written = std::fwrite(block.data(), 1, block.size(), out) == block.size();
    }
    if (std::fclose(out) == 0 && written) return 0;
  } else if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "wide") == 0) {
    const long blocks = std::strtol(argv[3], nullptr, 10);
    if (blocks <= 0) return usage();
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) return usage();
    const bool written = writeWideRun(out, blocks, argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 0);
    if (std::fclose(out) == 0 && written) return 0;
  } else {
    return usage();
  }
  std::fprintf(stderr, "oxelgen: cannot write %s\n", argv[2]);
  return 1;
}
