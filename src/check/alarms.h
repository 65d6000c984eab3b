// What the shift is warned of while a run is taken, from the facts as of a
// snapshot: the findings of the run's timeline that hold at its latest
// window (a module stopped, its rate or its gain changed: the same rules as
// the final report's, so that what an alarm said stays in it), time that
// went back, a PAUSE still open, problems so far, and a run that stopped
// growing. The thresholds are the manual page's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "check/check_facts.h"

// The windows of run time, in seconds: the alarms read the short one.
inline constexpr double ShortWindowSeconds = 60, LongWindowSeconds = 600;
// A module whose rate in the short window is below this fraction of its
// run average has its rate fallen; only once the run is twice the window.
inline constexpr double RateFellFraction = 0.5;
// A followed run that has not grown for this long, by the wall clock, has stalled.
inline constexpr double StallSeconds = 30;

enum class AlarmKind { Silent, RateFell, TimeWentBack, PauseOpen, Problems, Stalled, GainChanged };

/// A stable identifier for scripts: "silent", "rate_fell", ...
const char *alarmKey(AlarmKind kind);

struct Alarm {
  AlarmKind kind;
  bool hasModule = false;
  std::uint32_t module = 0;
  bool hasPlace = false;
  Place place{};
  char text[160] = {};  // one line for a person, as every output shows it
};

/// The bins of `window` that cover `seconds` of run time at `tick`
/// nanoseconds a step: from 1 to WindowBins.
std::size_t windowBinsFor(const RunWindow &window, double seconds, std::uint64_t tick);

/// Module `m`'s ADC items per second over the latest `seconds` of run time,
/// or a negative number where the run has no time yet.
double windowRate(const CheckFacts &facts, std::uint32_t m, double seconds, std::uint64_t tick);

/// The alarms of `facts`, SYNC100 steps taken as `tick` ns; `stalledFor` is
/// the wall-clock seconds a followed run has not grown, else negative.
std::vector<Alarm> findAlarms(const CheckFacts &facts, std::uint64_t tick, double stalledFor);
