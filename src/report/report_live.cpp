#include "report/report_live.h"

#include <cinttypes>

#include "check/reference.h"
#include "check/timeline.h"
#include "report/html_toolkit.h"

/// The run time of `facts` in seconds, at `tick` ns a step.
static double runSeconds(const CheckFacts &f, std::uint64_t tick) {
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

void writeLiveHead(ReportSink &out, const CheckFacts &f, const LiveStamp &stamp) {
  using namespace html;
  put(out, "<meta name=\"oxelcheck-blocks\" content=\"%" PRId64 "\">\n<meta name=\"oxelcheck-live\" content=\"%s\">\n",
      f.blocks, stamp.live ? "yes" : "no");
  if (stamp.live) put(out, "<meta http-equiv=\"refresh\" content=\"%g\">\n", stamp.every);
}

void writeLiveBanner(ReportSink &out, const CheckFacts &f, const LiveStamp &stamp) {
  using namespace html;
  const double seconds = runSeconds(f, stamp.tick);
  if (stamp.live) {
    raw(out, "<p class=\"live\" id=\"live\"><strong>Live</strong> as of ");
    text(out, stamp.asOfLocal);
  } else {
    raw(out, "<p class=\"live\" id=\"live\">Final: the run ended at ");
    text(out, stamp.ended != nullptr ? stamp.ended : "the end of the file");
  }
  // Three figures for a short run, whole seconds for a long one.
  put(out, seconds < 100 ? ", %s blocks, %.3g s of run time (a SYNC100 step taken as %s ns)</p>\n"
                    : ", %s blocks, %.0f s of run time (a SYNC100 step taken as %s ns)</p>\n",
      Grouped(static_cast<std::uint64_t>(f.blocks)).p, seconds, Grouped(stamp.tick).p);
}

void writeLiveAlarms(ReportSink &out, const LiveStamp &stamp) {
  using namespace html;
  if (!stamp.live) return;
  raw(out, "<section id=\"alarms\">\n<h2>Alarms</h2>\n");
  if (stamp.alarms.empty()) {
    raw(out, "<p class=\"muted\">None.</p>\n</section>\n");
    return;
  }
  raw(out, "<ul>\n");
  for (const Alarm &a : stamp.alarms) {
    put(out, "<li class=\"problem\" data-alarm=\"%s\">", alarmKey(a.kind));
    text(out, a.text);
    raw(out, "</li>\n");
  }
  raw(out, "</ul>\n</section>\n");
}
