/*
 * Turns the facts of a check into alarms, each a kind, a short text and, where one applies, a
 * module and a place. findAlarms reads the facts without changing them and keeps nothing between
 * calls, so an alarm lasts just as long as the facts and the stall time passed in still show its
 * cause. The list has a fixed order: problems, stall, timeline findings, SYNC100 steps back, open
 * pauses. windowRate is a separate path, which turns the item count of the latest window into
 * items per second.
 */
#include "check/alarms.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "check/reference.h"
#include "check/timeline.h"

// The switch has no default, so a compiler can warn when a new kind lacks its key; a value outside
// the enumerators gives an empty key.
const char *alarmKey(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::Silent: return "silent";
    case AlarmKind::RateFell: return "rate_fell";
    case AlarmKind::TimeWentBack: return "sync100_went_back";
    case AlarmKind::PauseOpen: return "pause_open";
    case AlarmKind::Problems: return "problems";
    case AlarmKind::Stalled: return "stalled";
    case AlarmKind::GainChanged: return "gain_changed";
  }
  return "";
}

/// Seconds of `steps` SYNC100 steps of `tick` ns.
static double seconds(std::uint64_t steps, std::uint64_t tick) {
  // Both factors become double before they are multiplied, so a long run cannot wrap a 64-bit
  // product: 1000 steps of 10 ns give 0.00001 s.
  return static_cast<double>(steps) * static_cast<double>(tick) * 1e-9;
}

// Rounds up to whole bins, so the window is never shorter than asked for unless WindowBins caps
// it: 10 s over bins of 4 s is 2.5, hence 3 bins. The limits are applied before the cast, because
// converting a double that size_t cannot hold is undefined.
std::size_t windowBinsFor(const RunWindow &w, double window, std::uint64_t tick) {
  const double bins = std::ceil(window / seconds(w.binSteps, tick));
  return bins < 1 ? 1 : bins > WindowBins ? WindowBins : static_cast<std::size_t>(bins);
}

// Returns -1 when there is no rate to give, which callers must tell apart from a true rate of 0.
// The items are divided by the span of the same bins, not by the `window` asked for, which may
// differ after rounding.
double windowRate(const CheckFacts &f, std::uint32_t m, double window, std::uint64_t tick) {
  const std::size_t bins = windowBinsFor(f.window, window, tick);
  const std::uint64_t span = windowSpan(f.window, bins);
  if (!f.window.any || span == 0) return -1;
  return static_cast<double>(windowItems(f.window, m, bins)) / seconds(span, tick);
}

/// " at block B, item I, module M" for `p`.
static void placeText(const Place &p, char *to, std::size_t size) {
  // snprintf returns the length the text needs, even if it was cut, so `to` must have room for the
  // longest text or the size left would wrap. That is 67 characters and the terminator, which the
  // callers' 80 bytes hold.
  int n = std::snprintf(to, size, " at block %" PRId64, p.block);
  if (p.item != 0 && n >= 0) n += std::snprintf(to + n, size - static_cast<std::size_t>(n), ", item %d", p.item);
  if (hasModule(p) && n >= 0) std::snprintf(to + n, size - static_cast<std::size_t>(n), ", module %u", moduleOf(p));
}

std::vector<Alarm> findAlarms(const CheckFacts &f, std::uint64_t, double stalledFor) {
  std::vector<Alarm> alarms;
  // The reference points into the vector and is good only until the next add, which may move the
  // elements; fill in one alarm before adding another.
  auto add = [&](AlarmKind kind) -> Alarm & { return alarms.emplace_back(Alarm{kind}); };
  if (const std::uint64_t problems = problemCount(f)) {
    Alarm &a = add(AlarmKind::Problems);
    std::snprintf(a.text, sizeof a.text, "%" PRIu64 " %s so far", problems, problems == 1 ? "problem" : "problems");
  }
  if (stalledFor >= StallSeconds) {
    Alarm &a = add(AlarmKind::Stalled);
    std::snprintf(a.text, sizeof a.text, "the run has not grown for %.0f s", stalledFor);
  }
  // The timeline's findings that hold at its latest window.
  const struct {
    FindingKind finding;
    AlarmKind alarm;
  } held[] = {{FindingKind::ModuleStopped, AlarmKind::Silent},
              {FindingKind::RateChanged, AlarmKind::RateFell},
              {FindingKind::GainChanged, AlarmKind::GainChanged}};
  for (const auto &h : held) {
    const Finding &found = f.findings[static_cast<std::size_t>(h.finding)];
    // Bounded by `kept`, not `count`: the count goes on rising once the places are full.
    for (std::size_t i = 0; i < found.kept; ++i) {
      const TimelineMark &mark = timelineMark(f, h.finding, i);
      // A finding that ended before the latest window stays in the facts but raises no alarm.
      if (!mark.atEnd) continue;
      Alarm &a = add(h.alarm);
      a.hasModule = a.hasPlace = true;
      a.place = found.places[i];
      a.module = moduleOf(a.place);
      const long long block = static_cast<long long>(a.place.block);
      if (h.finding == FindingKind::ModuleStopped)
        std::snprintf(a.text, sizeof a.text, "module %u stopped: no ADC item from block %lld on, %.3g s of run time", a.module,
                      block, mark.seconds);
      else
        std::snprintf(a.text, sizeof a.text, "module %u %s %.2f of its level from block %lld on", a.module,
                      h.finding == FindingKind::RateChanged ? "rate" : "mean ADC value", mark.ratio, block);
    }
  }
  const Finding &back = f.findings[static_cast<std::size_t>(FindingKind::Sync100WentBack)];
  if (back.count != 0) {
    Alarm &a = add(AlarmKind::TimeWentBack);
    a.hasPlace = true;
    // The places kept are the first ones found, so the latest step back may not be among them and
    // is taken from its own field.
    a.place = f.lastSyncBack;
    char at[80];
    placeText(a.place, at, sizeof at);
    std::snprintf(a.text, sizeof a.text, "SYNC100 time went back %" PRIu64 " %s, the latest%s", back.count,
                  back.count == 1 ? "time" : "times", at);
  }
  // At most one alarm a module, in module order rather than file order, placed at that module's
  // last PAUSE.
  for (std::uint32_t m = 0; m < ModuleCount; ++m) {
    if (!f.modules[m].pauseOpen) continue;
    Alarm &a = add(AlarmKind::PauseOpen);
    a.hasModule = a.hasPlace = true;
    a.module = m;
    a.place = f.modules[m].lastPause;
    char at[80];
    placeText(a.place, at, sizeof at);
    std::snprintf(a.text, sizeof a.text, "PAUSE with no RESUME yet%s", at);
  }
  return alarms;
}
