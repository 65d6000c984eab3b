// A run against a reference: an earlier, good run of the same set-up, read
// from its --json report. Each module is flagged by its ADC rate per unit of
// run time and by the shape of its spectrum against the reference's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/check_facts.h"

// What the comparison needs of the reference run, per module.
struct ReferenceModule {
  bool present = false;
  std::uint64_t adc = 0;
  std::uint64_t spectrum[SpectrumBins] = {};
  // A reference made from many good runs (oxelcheck-campaign
  // --make-reference) also holds the spread of the module over them: the
  // median and the scale of its rate (ADC items a SYNC100 step) and of its
  // spectrum's distance to `spectrum`, the runs' spectra summed. A run is
  // then judged by how many scales it lies from the median.
  bool spread = false;
  double rateMedian = 0, rateScale = 0;
  double shapeMedian = 0, shapeScale = 0;
};

struct ReferenceRun {
  const char *path = nullptr;
  // Its run time in SYNC100 steps: from the earliest first SYNC100 time of
  // any module to the latest last one; 0 where it had fewer than two times.
  std::uint64_t span = 0;
  ReferenceModule modules[ModuleCount];
};

// The thresholds, which the manual page and README give. A rate is judged by
// its ratio to the reference's, the same either way (1/0.8 = 1.25): a
// beam's normal drift stays good, a module that lost half its items is bad.
inline constexpr double RateGoodLow = 0.8, RateGoodHigh = 1 / RateGoodLow;
inline constexpr double RateWarnLow = 0.6, RateWarnHigh = 1 / RateWarnLow;
// A spectrum is judged by the Kolmogorov-Smirnov distance of the two
// spectra, each normalised to 1: the largest gap between their cumulative
// sums over the 256 bins, from 0 (the same shape) to 1.
inline constexpr double ShapeGoodBelow = 0.1, ShapeWarnBelow = 0.2;
// Against a reference of many runs: z = (value - median) / scale, where the
// scale is the larger of 1.4826 times the median absolute deviation over
// the good runs and their standard deviation (each the standard deviation
// for normal spread; from ten runs either may come out small by chance),
// and at least a floor: 1 % of the median rate, 0.01 of shape distance, so
// that runs nearly alike do not make every small difference a flag. Good
// within 4, warn within 6, else bad; the shape only when farther than its
// median (a closer spectrum is no fault).
inline constexpr double SpreadGoodWithin = 4, SpreadWarnWithin = 6;
inline constexpr double RateScaleFloor = 0.01, ShapeScaleFloor = 0.01;

/// The run time of `facts` in SYNC100 steps, as ReferenceRun::span.
std::uint64_t runSpan(const CheckFacts &facts);

/// The Kolmogorov-Smirnov distance of two spectra of SpectrumBins bins,
/// each with at least one item.
double spectrumDistance(const std::uint64_t *a, const std::uint64_t *b);

/// Flags each module of `facts` against `reference`, taking a SYNC100 step
/// to last `tick` nanoseconds, into facts.reference.
void compareWithReference(CheckFacts &facts, const ReferenceRun &reference, std::uint64_t tick);
