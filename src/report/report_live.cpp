/*
 * Turns the run's span into seconds and adds a stamp's members to the JSON object that the caller
 * has open. A final report gets only the first two; a live snapshot goes on to its verdict, alarms
 * and rates.
 */
#include "report/report_live.h"

#include <cinttypes>

#include "check/reference.h"
#include "check/timeline.h"

double runSeconds(const CheckFacts &f, std::uint64_t tick) {
  // Converted to double before multiplying, so the product can't wrap: 1,000,000 steps of 10 ns
  // give 0.01 s.
  return static_cast<double>(runSpan(f)) * static_cast<double>(tick) * 1e-9;
}

void writeLiveJson(JsonWriter &w, const CheckFacts &f, const LiveStamp &stamp) {
  w.boolean("live", stamp.live);
  w.string("as_of", stamp.asOfUtc);
  if (!stamp.live) return;
  w.string("verdict", liveVerdict(f));
  w.beginArray("alarms");
  for (const Alarm &a : stamp.alarms) {
    w.beginObject();
    w.string("kind", alarmKey(a.kind));
    if (a.hasModule) w.number("module", static_cast<std::uint64_t>(a.module));
    // Members that an alarm has no value for are left out, not null.
    if (a.hasPlace) {
      w.number("block", a.place.block);
      if (a.place.item != 0) w.number("item", static_cast<std::int64_t>(a.place.item));
      w.number("offset", a.place.offset);
    }
    w.string("text", a.text);
    w.end();
  }
  w.end();
  // Rates per second of run time, over the run and its latest stretches.
  w.beginObject("windows");
  w.number("tick_ns", stamp.tick);
  w.decimal("run_seconds", runSeconds(f, stamp.tick));
  w.beginArray("modules");
  const double run = runSeconds(f, stamp.tick);
  for (std::uint32_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    w.beginObject();
    w.number("module", static_cast<std::uint64_t>(m));
    // A run with no time yet has no rate; null avoids the division by zero.
    if (run > 0)
      w.decimal("rate", static_cast<double>(f.modules[m].adc) / run);
    else
      w.null("rate");
    const struct {
      const char *key;
      double seconds;
    } windows[] = {{"rate_1min", ShortWindowSeconds}, {"rate_10min", LongWindowSeconds}};
    for (const auto &window : windows) {
      const double rate = windowRate(f, m, window.seconds, stamp.tick);
      // A negative result means no rate and becomes null; 0 is a rate.
      if (rate >= 0)
        w.decimal(window.key, rate);
      else
        w.null(window.key);
    }
    w.end();
  }
  w.end();
  w.end();
}
