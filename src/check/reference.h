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

/// The run time of `facts` in SYNC100 steps, as ReferenceRun::span.
std::uint64_t runSpan(const CheckFacts &facts);

/// The Kolmogorov-Smirnov distance of two spectra of SpectrumBins bins,
/// each with at least one item.
double spectrumDistance(const std::uint64_t *a, const std::uint64_t *b);

/// Flags each module of `facts` against `reference`, taking a SYNC100 step
/// to last `tick` nanoseconds, into facts.reference.
void compareWithReference(CheckFacts &facts, const ReferenceRun &reference, std::uint64_t tick);
