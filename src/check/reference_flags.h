// The flags of a run's modules against a reference run (check/reference.h),
// kept with the facts so that every writer, and the verdict, tell the same.
#pragma once

#include <cstdint>

#include "format/block_format.h"

enum class Flag : std::uint8_t { None, Good, Warn, Bad };

/// "good", "warn", "bad"; "" for None.
const char *flagWord(Flag flag);

struct ModuleFlag {
  Flag flag = Flag::None;  // the worse of the two below; None: in neither run
  bool inReference = false, inRun = false;
  Flag rateFlag = Flag::None;   // None where either run time is unknown
  double rate = 0, referenceRate = 0;  // ADC items per second of run time
  Flag shapeFlag = Flag::None;  // None where either module has no ADC item
  double distance = 0;          // Kolmogorov-Smirnov distance of the spectra
};

struct ReferenceFlags {
  const char *path = nullptr;  // nullptr: no reference was given
  std::uint64_t tick = 0;      // nanoseconds a SYNC100 time step is taken to last
  ModuleFlag modules[valuesOf(AdcModuleBits)];
  std::uint64_t bad = 0, warn = 0;  // modules so flagged
};
