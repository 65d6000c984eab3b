// The run over its time: what the check's timeline windows say, worked out
// once beside the facts, so that the text, the JSON, the page, the live
// view and the Python module only print it.
//
// The findings of the timeline, with the rules and thresholds the manual
// page states:
// - module_stopped (a problem): a module that delivered ADC items and then
//   none for the rest of the run, at least StopWindows windows in which its
//   level before would have given StopItems items or more. The place is the
//   first block of the window after the last with its items.
// - rate_changed (a note): at least StretchWindows windows in a row in which
//   a module's ADC items per live second, against the run's other modules
//   (see deriveTimeline), stay below RateLow or above RateHigh times its
//   level (the median of its HistoryWindows windows before the stretch),
//   and over the stretch differ from the level by Significance standard
//   deviations of Poisson noise or more.
// - gain_changed (a note): the same for a module's mean ADC value, beyond
//   GainFraction of its level and Significance standard errors of the mean
//   (by the spread of its whole run's ADC values), of the windows with
//   MinGainItems items or more.
// - clock_gap (a note): the clock steps from one block to the next by
//   GapFactor times its usual step or more (the median of the windows' mean
//   step a block).
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/check_facts.h"
#include "check/history.h"

inline constexpr std::size_t StretchWindows = 4;
inline constexpr double RateLow = 0.7, RateHigh = 1.4;
inline constexpr double GainFraction = 0.05;
inline constexpr std::uint64_t MinGainItems = 25;  // a module's ADC items in a window for its mean to be judged
inline constexpr double Significance = 8;
inline constexpr std::size_t StopWindows = 2;
inline constexpr double StopItems = 20;
inline constexpr double GapFactor = 20;
// A module whose rate over a stretch is below this fraction of its level
// is not delivering: the stretch is not good time.
inline constexpr double NotDelivering = 0.5;

/// The index of a timeline finding's kind among the four, for TimelineDerived::marks.
constexpr std::size_t timelineMarkIndex(FindingKind kind) {
  return kind == FindingKind::ModuleStopped ? 0 : kind == FindingKind::RateChanged ? 1 : kind == FindingKind::GainChanged ? 2 : 3;
}
constexpr bool isTimelineKind(FindingKind kind) {
  return kind == FindingKind::ModuleStopped || kind == FindingKind::RateChanged || kind == FindingKind::GainChanged ||
         kind == FindingKind::ClockGap;
}

/// What a timeline finding's place `i` says beside it.
inline const TimelineMark &timelineMark(const CheckFacts &f, FindingKind kind, std::size_t i) {
  return f.timeline.marks[timelineMarkIndex(kind)][i];
}

/// Seconds since the run's first SYNC100 of SYNC100 time `t` (0 before it).
double runSecondsAt(const CheckFacts &f, std::uint64_t t);

/// The blocks in timeline window `w`, and its first block.
std::int64_t windowBlocks(const CheckFacts &f, std::size_t w);
inline std::int64_t windowFirstBlock(const CheckFacts &f, std::size_t w) {
  return f.firstBlock + static_cast<std::int64_t>(w) * f.timelineWidth;
}

/// Window `w`'s run time, seconds since the run's first SYNC100: from the
/// last clock of the window before (the run's first SYNC100 for the first)
/// to its own last; a window with no SYNC100 lasts no time.
void windowSeconds(const CheckFacts &f, std::size_t w, double &from, double &to);

/// Module `m`'s live seconds in window `w`: its run time less the time the
/// module was paused, counted in the window of the RESUME.
double windowLiveSeconds(const CheckFacts &f, std::size_t m, std::size_t w);

/// Works out f.timeline, each module's liveSeconds and the findings of the
/// timeline from the merged facts; called once every block is in.
void deriveTimeline(CheckFacts &f);

/// The live view's verdict: "sound" only where nothing is a problem and no
/// finding of the timeline holds at the latest window; else "DAMAGED" for
/// problems, "ALARM" for a note that holds.
const char *liveVerdict(const CheckFacts &f);
