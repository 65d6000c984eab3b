/*
 * Judges each module of a run against a reference and leaves a flag for it, with counts of the bad
 * and the warned, in facts.reference. compareWithReference takes the run time from runSpan,
 * settles modules missing on one side first, then sends the rest one of two ways: by scales from
 * the median where the reference holds a spread, else by the plain rate ratio and spectrum
 * distance. A measure that cannot be taken stays None, and the module's flag is the worse of the
 * two.
 */
#include "check/reference.h"

#include <algorithm>
#include <cmath>

const char *flagWord(Flag flag) {
  switch (flag) {
    case Flag::Good: return "good";
    case Flag::Warn: return "warn";
    case Flag::Bad: return "bad";
    case Flag::None: break;
  }
  return "";
}

std::uint64_t runSpan(const CheckFacts &facts) {
  bool seen = false;
  std::uint64_t first = 0, last = 0;
  for (const ModuleFacts &m : facts.modules) {
    // A module without SYNC100 is passed over, or times it never had would enter the span. Times
    // 100 to 900 and 50 to 700 give 900 - 50 = 850.
    if (m.sync100 == 0) continue;
    first = seen ? std::min(first, m.firstSync) : m.firstSync;
    last = seen ? std::max(last, m.lastSync) : m.lastSync;
    seen = true;
  }
  return seen && last > first ? last - first : 0;
}

double spectrumDistance(const std::uint64_t *a, const std::uint64_t *b) {
  double totalA = 0, totalB = 0;
  for (std::size_t i = 0; i < SpectrumBins; ++i) {
    totalA += static_cast<double>(a[i]);
    totalB += static_cast<double>(b[i]);
  }
  double sumA = 0, sumB = 0, widest = 0;
  for (std::size_t i = 0; i < SpectrumBins; ++i) {
    sumA += static_cast<double>(a[i]);
    sumB += static_cast<double>(b[i]);
    // Counts {1, 1} against {1, 3}, other bins empty, give |0.5 - 0.25| = 0.25 after the first bin
    // and 0 after the second. Both totals must be above 0, which the callers make sure of by
    // testing adc.
    widest = std::max(widest, std::fabs(sumA / totalA - sumB / totalB));
  }
  return widest;
}

static Flag rateFlag(double ratio) {
  if (ratio >= RateGoodLow && ratio <= RateGoodHigh) return Flag::Good;
  if (ratio >= RateWarnLow && ratio <= RateWarnHigh) return Flag::Warn;
  return Flag::Bad;
}

static Flag shapeFlag(double distance) {
  return distance < ShapeGoodBelow ? Flag::Good : distance < ShapeWarnBelow ? Flag::Warn : Flag::Bad;
}

/// ADC items per second over `span` steps of `tick` nanoseconds.
static double perSecond(std::uint64_t adc, std::uint64_t span, std::uint64_t tick) {
  // Converting before multiplying keeps span * tick from overflowing 64 bits.
  return static_cast<double>(adc) / (static_cast<double>(span) * static_cast<double>(tick) * 1e-9);
}

static Flag spreadFlag(double z) {
  z = std::fabs(z);
  return z <= SpreadGoodWithin ? Flag::Good : z <= SpreadWarnWithin ? Flag::Warn : Flag::Bad;
}

/// The flags of a module against a reference of many runs' spread.
static void compareWithSpread(ModuleFlag &flag, const ModuleFacts &run, const ReferenceModule &ref,
                              std::uint64_t span, std::uint64_t tick) {
  if (span != 0 && ref.rateMedian > 0) {
    const double perStep = static_cast<double>(run.adc) / static_cast<double>(span);
    // With a median of 0.002 and a scale of 0.000005 the floor of 0.00002 holds, so a rate of
    // 0.0021 lies 5 scales off: warn.
    const double scale = std::max(ref.rateScale, RateScaleFloor * ref.rateMedian);
    flag.rate = perSecond(run.adc, span, tick);
    flag.referenceRate = ref.rateMedian / (static_cast<double>(tick) * 1e-9);
    flag.rateFlag = spreadFlag((perStep - ref.rateMedian) / scale);
  }
  if (ref.adc != 0 && run.adc != 0) {
    std::uint64_t bins[SpectrumBins];
    for (std::size_t b = 0; b < SpectrumBins; ++b) bins[b] = spectrumBin(run, b);
    flag.distance = spectrumDistance(bins, ref.spectrum);
    const double scale = std::max(ref.shapeScale, ShapeScaleFloor);
    flag.shapeFlag = spreadFlag(std::max(0.0, flag.distance - ref.shapeMedian) / scale);
  }
}

void compareWithReference(CheckFacts &facts, const ReferenceRun &reference, std::uint64_t tick) {
  ReferenceFlags &flags = facts.reference;
  // Without the reset a second comparison would add to the old bad and warn counts.
  flags = ReferenceFlags{};
  flags.path = reference.path;
  flags.tick = tick;
  const std::uint64_t span = runSpan(facts);
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    ModuleFlag &flag = flags.modules[m];
    const ReferenceModule &ref = reference.modules[m];
    const ModuleFacts &run = facts.modules[m];
    flag.inReference = ref.present;
    flag.inRun = facts.modulePresent[m];
    if (!flag.inReference && !flag.inRun) continue;
    // A module the reference has and the run lacks (or one that lost every
    // ADC item) is bad; a new one is worth a look, no more.
    if (!flag.inRun || (ref.adc != 0 && run.adc == 0)) {
      flag.flag = Flag::Bad;
    } else if (!flag.inReference) {
      flag.flag = Flag::Warn;
    } else if (ref.spread) {
      compareWithSpread(flag, run, ref, span, tick);
      // Flag's order from None to Bad makes max pick the worst; Good in the list lifts a module
      // with neither measure from None.
      flag.flag = std::max({Flag::Good, flag.rateFlag, flag.shapeFlag});
    } else {
      if (span != 0 && reference.span != 0 && ref.adc != 0) {
        flag.rate = perSecond(run.adc, span, tick);
        flag.referenceRate = perSecond(ref.adc, reference.span, tick);
        flag.rateFlag = rateFlag(flag.rate / flag.referenceRate);
      }
      if (ref.adc != 0 && run.adc != 0) {
        std::uint64_t bins[SpectrumBins];
        for (std::size_t b = 0; b < SpectrumBins; ++b) bins[b] = spectrumBin(run, b);
        flag.distance = spectrumDistance(bins, ref.spectrum);
        flag.shapeFlag = shapeFlag(flag.distance);
      }
      flag.flag = std::max({Flag::Good, flag.rateFlag, flag.shapeFlag});
    }
    flags.bad += flag.flag == Flag::Bad;
    flags.warn += flag.flag == Flag::Warn;
  }
}
