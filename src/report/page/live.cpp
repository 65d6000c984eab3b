/*
 * Writes the parts of the page that depend on whether the run is still going: the head's meta
 * elements, the banner and the alarms. All three branch on stamp.live, so one stamp has to serve
 * the whole page for them to agree.
 */
#include <cinttypes>

#include "report/page/sections.h"
#include "report/page/toolkit.h"
#include "report/report_live.h"

namespace html {

void liveHead(ReportSink &out, const CheckFacts &f, const LiveStamp &stamp) {
  put(out, "<meta name=\"oxelcheck-blocks\" content=\"%" PRId64 "\">\n<meta name=\"oxelcheck-live\" content=\"%s\">\n",
      f.blocks, stamp.live ? "yes" : "no");
  // A final page gets no refresh, so a browser that was following the run stops reloading once it
  // has loaded that page.
  if (stamp.live) put(out, "<meta http-equiv=\"refresh\" content=\"%g\">\n", stamp.every);
}

void liveBanner(ReportSink &out, const CheckFacts &f, const LiveStamp &stamp) {
  // The switch at 100 keeps %.3g from writing 1234 as 1.23e+03.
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

void liveAlarms(ReportSink &out, const LiveStamp &stamp) {
  // A final page has no alarms section at all, while a live one without alarms says so.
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

}  // namespace html
