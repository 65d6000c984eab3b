#include "check/timeline.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "check/check_part.h"

double runSecondsAt(const CheckFacts &f, std::uint64_t t) {
  if (!f.syncSeen || t <= f.firstSyncTime) return 0;
  return static_cast<double>(t - f.firstSyncTime) * static_cast<double>(f.tick) * 1e-9;
}

std::int64_t windowBlocks(const CheckFacts &f, std::size_t w) {
  const std::int64_t start = static_cast<std::int64_t>(w) * f.timelineWidth;
  return std::max<std::int64_t>(0, std::min(f.timelineWidth, f.blocks - start));
}

/// The clock at the end of window `w`: its last block's, or the one before it.
static std::uint64_t windowEnd(const CheckFacts &f, std::size_t w) {
  for (std::size_t k = w + 1; k-- > 0;)
    if (f.clock[k].timed) return f.clock[k].last;
  return f.firstSyncTime;
}

void windowSeconds(const CheckFacts &f, std::size_t w, double &from, double &to) {
  from = w == 0 ? 0 : runSecondsAt(f, windowEnd(f, w - 1));
  to = std::max(from, runSecondsAt(f, windowEnd(f, w)));
}

/// Module `m`'s live seconds in window `w`, which runs `from` `to`.
static double liveSeconds(const CheckFacts &f, std::size_t m, std::size_t w, double from, double to) {
  const double paused = static_cast<double>(f.timelines[m].windowPaused[w]) * static_cast<double>(f.tick) * 1e-9;
  return std::max(0.0, to - from - paused);
}

double windowLiveSeconds(const CheckFacts &f, std::size_t m, std::size_t w) {
  double from, to;
  windowSeconds(f, w, from, to);
  return liveSeconds(f, m, w, from, to);
}

namespace {

/// The median of the `n` values at `v`, which it reorders.
double medianOf(double *v, std::size_t n) {
  if (n == 0) return 0;
  const std::size_t mid = n / 2;
  std::nth_element(v, v + mid, v + n);
  const double upper = v[mid];
  if (n % 2 != 0) return upper;
  return (*std::max_element(v, v + mid) + upper) / 2;
}

double medianOf(std::vector<double> v) { return medianOf(v.data(), v.size()); }

// A stretch of windows beyond a module's level, the same way.
struct Stretch {
  int direction = 0;  // -1 below, +1 above, 0 none open
  std::size_t first = 0, windows = 0;
  double level = 0;              // the level when it began, held while it lasts
  double observed = 0, expected = 0;  // rate: items; gain: the sum of values and of items
  double items = 0;
};

struct Finder {
  CheckFacts &f;
  std::size_t windows;
  std::uint64_t delivering = 0;  // modules with ADC items
  double sigma[ModuleCount] = {};  // the spread of each module's ADC values
  std::size_t stopWindow[ModuleCount] = {};  // where stopped: its first silent window
  std::uint64_t stopped = 0;

  struct Bad {
    double from, to;
  };
  std::vector<Bad> bad;  // stretches that are not good time

  // Each window's run time, from windowSeconds once for all: the rules ask
  // for a module's window's live time in every window of every module.
  std::vector<double> spanFrom, spanTo;

  void timeWindows() {
    spanFrom.resize(windows);
    spanTo.resize(windows);
    for (std::size_t w = 0; w < windows; ++w) windowSeconds(f, w, spanFrom[w], spanTo[w]);
  }

  /// windowLiveSeconds, or the window's blocks in a run with no SYNC100.
  double duration(std::size_t m, std::size_t w) const {
    return f.timeline.timed ? liveSeconds(f, m, w, spanFrom[w], spanTo[w]) : static_cast<double>(windowBlocks(f, w));
  }

  void mark(FindingKind kind, std::int64_t block, std::uint32_t m, double from, double seconds, double ratio,
            std::uint64_t windowCount, bool atEnd) {
    Finding &found = f.findings[static_cast<std::size_t>(kind)];
    if (found.kept < KeptPlaces)
      f.timeline.marks[timelineMarkIndex(kind)][found.kept] = {from, seconds, ratio, windowCount, atEnd};
    if (atEnd) f.timeline.holdsAtEnd = true;
    const bool module = m != UINT32_MAX;
    addFinding(found, {block, 0, module ? m + 1 : 0, blockOffset(block)});
  }

  double stretchSeconds(std::size_t first, std::size_t count, double &from) const {
    double a, b, c, d;
    windowSeconds(f, first, a, b);
    windowSeconds(f, first + count - 1, c, d);
    from = a;
    return d - a;
  }

  void stops() {
    for (std::uint32_t m = 0; m < ModuleCount; ++m) {
      if ((delivering & moduleBit(m)) == 0) continue;
      const ModuleTimeline &mod = f.timelines[m];
      std::size_t last = 0;
      double items = 0, time = 0;
      for (std::size_t w = 0; w < windows; ++w)
        if (mod.windowAdc[w] != 0) last = w;
      for (std::size_t w = 0; w <= last; ++w) {
        items += static_cast<double>(mod.windowAdc[w]);
        time += duration(m, w);
      }
      const std::size_t silent = windows - 1 - last;
      double after = 0;
      for (std::size_t w = last + 1; w < windows; ++w) after += duration(m, w);
      const double expected = time > 0 ? items / time * after : 0;
      if (silent < StopWindows || expected < StopItems) continue;
      stopped |= moduleBit(m);
      stopWindow[m] = last + 1;
      double from;
      const double seconds = stretchSeconds(last + 1, silent, from);
      mark(FindingKind::ModuleStopped, windowFirstBlock(f, last + 1), m, from, seconds,
           items / static_cast<double>(last + 1), silent, true);
      bad.push_back({from, from + seconds});
    }
  }

  /// Ends module m's stretch `s` of `kind` at window `end` (one past its last).
  void endStretch(FindingKind kind, std::uint32_t m, Stretch &s, std::size_t end) {
    if (s.direction == 0) return;
    const bool rate = kind == FindingKind::RateChanged;
    double ratio = 0, z = 0;
    if (rate) {
      ratio = s.expected > 0 ? s.observed / s.expected : 0;
      z = s.expected > 0 ? std::fabs(s.observed - s.expected) / std::sqrt(s.expected) : 0;
    } else {
      const double mean = s.items > 0 ? s.observed / s.items : 0;
      ratio = s.level > 0 ? mean / s.level : 0;
      z = sigma[m] > 0 ? std::fabs(mean - s.level) / (sigma[m] / std::sqrt(s.items)) : 0;
    }
    const bool beyond = rate ? (ratio < RateLow || ratio > RateHigh) : std::fabs(ratio - 1) > GainFraction;
    // A stopped module's fall to nothing is its stop.
    const bool isStop = rate && (stopped & moduleBit(m)) != 0 && end == windows;
    if (s.windows >= StretchWindows && beyond && z >= Significance && !isStop) {
      double from;
      const double seconds = stretchSeconds(s.first, s.windows, from);
      mark(kind, windowFirstBlock(f, s.first), m, from, seconds, ratio, s.windows, end == windows);
      if (rate && ratio < NotDelivering) bad.push_back({from, from + seconds});
    }
    s = Stretch{};
  }

  /// Judges window `w` of module m against `s`: opens, extends or ends it.
  void judge(FindingKind kind, std::uint32_t m, Stretch &s, std::size_t w, int direction, double level,
             double observed, double expected, double items) {
    if (direction != s.direction) endStretch(kind, m, s, w);
    if (direction == 0) return;
    if (s.direction == 0) {
      s.direction = direction;
      s.first = w;
      s.level = level;
    }
    ++s.windows;
    s.observed += observed;
    s.expected += expected;
    s.items += items;
  }

  void rates() {
    History history[ModuleCount];
    Stretch stretch[ModuleCount];
    for (std::size_t w = 0; w < windows; ++w) {
      double level[ModuleCount] = {}, rate[ModuleCount] = {}, time[ModuleCount] = {};
      double ratios[ModuleCount];
      std::size_t count = 0;
      for (std::uint32_t m = 0; m < ModuleCount; ++m) {
        if ((delivering & moduleBit(m)) == 0) continue;
        time[m] = duration(m, w);
        if (time[m] <= 0) continue;
        rate[m] = static_cast<double>(f.timelines[m].windowAdc[w]) / time[m];
        level[m] = stretch[m].direction != 0 ? stretch[m].level : history[m].ready() ? history[m].median() : 0;
        if (level[m] > 0) ratios[count++] = rate[m] / level[m];
      }
      // What the whole run's rate did in this window, from its modules' own
      // levels: a beam that falls for all is no module's change.
      const double common = count >= 3 ? medianOf(ratios, count) : 1;
      for (std::uint32_t m = 0; m < ModuleCount; ++m) {
        if ((delivering & moduleBit(m)) == 0 || time[m] <= 0) continue;
        if (level[m] > 0 && common > 0) {
          const double expected = level[m] * common * time[m];
          const double n = static_cast<double>(f.timelines[m].windowAdc[w]);
          const int direction = n < RateLow * expected ? -1 : n > RateHigh * expected ? 1 : 0;
          judge(FindingKind::RateChanged, m, stretch[m], w, direction, level[m], n, expected, 0);
        }
        if (common > 0) history[m].add(rate[m] / common);
      }
    }
    for (std::uint32_t m = 0; m < ModuleCount; ++m) endStretch(FindingKind::RateChanged, m, stretch[m], windows);
  }

  void gains() {
    for (std::uint32_t m = 0; m < ModuleCount; ++m) {
      if ((delivering & moduleBit(m)) == 0) continue;
      const ModuleTimeline &mod = f.timelines[m];
      History history;
      Stretch stretch;
      for (std::size_t w = 0; w < windows; ++w) {
        // A mean of a few items says little of the gain.
        if (mod.windowAdc[w] < MinGainItems) continue;
        const double items = static_cast<double>(mod.windowAdc[w]);
        const double mean = static_cast<double>(mod.windowValues[w]) / items;
        const double level = stretch.direction != 0 ? stretch.level : history.ready() ? history.median() : 0;
        if (level > 0) {
          const int direction = mean < (1 - GainFraction) * level ? -1 : mean > (1 + GainFraction) * level ? 1 : 0;
          judge(FindingKind::GainChanged, m, stretch, w, direction, level, static_cast<double>(mod.windowValues[w]), 0,
                items);
        }
        history.add(mean);
      }
      endStretch(FindingKind::GainChanged, m, stretch, windows);
    }
  }

  void gaps() {
    // Each window's mean step a block, from the clock at the end of the window before.
    std::vector<double> steps;
    bool before = false;
    std::uint64_t end = 0;
    for (std::size_t w = 0; w < windows; ++w) {
      const ClockWindow &c = f.clock[w];
      if (!c.timed) continue;
      if (before && c.last > end)
        steps.push_back(static_cast<double>(c.last - end) / static_cast<double>(windowBlocks(f, w)));
      before = true;
      end = c.last;
    }
    const double usual = medianOf(steps);
    if (usual <= 0) return;
    for (std::size_t w = 0; w < windows; ++w) {
      const ClockWindow &c = f.clock[w];
      if (c.step == 0 || static_cast<double>(c.step) < GapFactor * usual) continue;
      const double to = runSecondsAt(f, c.stepClock), from = runSecondsAt(f, c.stepClock - c.step);
      mark(FindingKind::ClockGap, c.stepBlock, UINT32_MAX, from, to - from, static_cast<double>(c.step) / usual, 1, false);
      bad.push_back({from, to});
    }
  }

  void goodTime() {
    TimelineDerived &t = f.timeline;
    const double end = t.runSeconds;
    for (std::size_t i = 0; i < std::min<std::uint64_t>(f.pauseSpans, KeptPauses); ++i) {
      const PauseSpan &p = f.pauses[i];
      if ((delivering & moduleBit(p.module)) != 0) bad.push_back({runSecondsAt(f, p.from), runSecondsAt(f, p.to)});
    }
    for (std::uint32_t m = 0; m < ModuleCount; ++m) {
      if ((delivering & moduleBit(m)) == 0) continue;
      const ModuleFacts &mod = f.modules[m];
      if (mod.pauseOpen) bad.push_back({runSecondsAt(f, mod.pauseTime), end});
      // Before its first items it does not deliver.
      std::size_t first = 0;
      while (first < windows && f.timelines[m].windowAdc[first] == 0) ++first;
      if (first > 0 && first < windows) {
        double from, to;
        windowSeconds(f, first, from, to);
        bad.push_back({0, from});
      }
    }
    std::sort(bad.begin(), bad.end(), [](const Bad &a, const Bad &b) { return a.from < b.from; });
    double at = 0;
    auto good = [&](double from, double to) {
      if (to <= from) return;
      if (t.goodSpans < KeptGoodSpans) t.good[t.goodSpans] = {from, to};
      ++t.goodSpans;
      t.goodSeconds += to - from;
    };
    for (const Bad &b : bad) {
      good(at, std::min(b.from, end));
      at = std::max(at, b.to);
    }
    good(at, end);
  }
};

}  // namespace

void deriveTimeline(CheckFacts &f) {
  // Called once on facts whose timeline is not yet derived: all zero still.
  TimelineDerived &t = f.timeline;
  if (f.timelineWidth == 0) return;
  t.windows = f.blocks == 0 ? 0 : static_cast<std::size_t>((f.blocks + f.timelineWidth - 1) / f.timelineWidth);
  t.timed = f.syncSeen;
  if (t.timed && f.clockLast > f.firstSyncTime) t.runSeconds = runSecondsAt(f, f.clockLast);
  Finder finder{f, t.windows, 0, {}, {}, 0, {}, {}, {}};
  for (std::uint64_t modules = f.modulesTouched; modules != 0; modules &= modules - 1) {
    const auto m = static_cast<std::size_t>(__builtin_ctzll(modules));
    ModuleFacts &mod = f.modules[m];
    if (mod.adc == 0) continue;
    finder.delivering |= moduleBit(m);
    // The spread of its values, from the spectrum's bins.
    double n = 0, sum = 0, squares = 0;
    for (std::size_t b = 0; b < SpectrumBins; ++b) {
      const double items = static_cast<double>(spectrumBin(mod, b));
      const double value = (static_cast<double>(b) + 0.5) * ValuesPerBin;
      n += items;
      sum += items * value;
      squares += items * value * value;
    }
    const double mean = n > 0 ? sum / n : 0;
    finder.sigma[m] = n > 0 ? std::sqrt(std::max(0.0, squares / n - mean * mean)) : 0;
    // Its own run time, less its pauses (one left open lasts to the run's end).
    double paused = static_cast<double>(mod.pausedSteps);
    if (mod.pauseOpen && f.clockLast > mod.pauseTime) paused += static_cast<double>(f.clockLast - mod.pauseTime);
    const double span = mod.sync100 != 0 && mod.lastSync > mod.firstSync ? static_cast<double>(mod.lastSync - mod.firstSync)
                                                                          : static_cast<double>(f.clockLast - f.firstSyncTime);
    mod.liveSeconds = t.timed ? std::max(0.0, span - paused) * static_cast<double>(f.tick) * 1e-9 : 0;
  }
  if (t.windows == 0) return;
  finder.timeWindows();
  finder.stops();
  finder.rates();
  finder.gains();
  if (t.timed) {
    finder.gaps();
    finder.goodTime();
  }
}

const char *liveVerdict(const CheckFacts &f) {
  if (problemCount(f) != 0) return "DAMAGED";
  return f.timeline.holdsAtEnd ? "ALARM" : "sound";
}
