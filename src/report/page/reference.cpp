/*
 * Reports how the run compares with a reference: a summary line with the good, warn and bad
 * counts, then a table row for each bad or warn module. Without a reference path it writes
 * nothing.
 */
#include "check/check_facts.h"
#include "report/page/sections.h"
#include "report/page/toolkit.h"
#include "report/report_reference.h"

namespace html {

void reference(ReportSink &out, const CheckFacts &f) {
  const ReferenceFlags &r = f.reference;
  if (r.path == nullptr) return;
  std::uint64_t good = 0;
  // Each comparison adds 0 or 1; a module flagged None does not count as good.
  for (const ModuleFlag &flag : r.modules) good += flag.flag == Flag::Good;
  raw(out, "<section id=\"reference\">\n<h2>Against the reference</h2>\n<p>");
  text(out, r.path);
  put(out, " (a SYNC100 step taken as %s ns): %s good, <span class=\"%s\">%s warn</span>, "
      "<span class=\"%s\">%s bad</span></p>\n",
      Grouped(r.tick).p, Grouped(good).p, r.warn ? "note" : "muted", Grouped(r.warn).p, r.bad ? "problem" : "muted",
      Grouped(r.bad).p);
  if (r.warn + r.bad != 0) {
    raw(out, "<table class=\"findings\">\n<tr><th class=\"n\">module</th><th>flag</th><th>why</th></tr>\n");
    // One pass per flag puts bad modules before warn ones, each group in module order: bad 7 and
    // 40 with warn 3 come out as 7, 40, 3.
    for (const Flag which : {Flag::Bad, Flag::Warn}) {
      for (std::size_t m = 0; m < ModuleCount; ++m) {
        if (r.modules[m].flag != which) continue;
        char why[96];
        flagReason(r.modules[m], why);
        put(out, "<tr data-module=\"%zu\" data-flag=\"%s\"><td class=\"n\">%zu</td><td class=\"%s\">%s</td><td>%s</td></tr>\n",
            m, flagWord(which), m, which == Flag::Bad ? "problem" : "note", flagWord(which), why);
      }
    }
    raw(out, "</table>\n");
  }
  raw(out, "</section>\n");
}

}  // namespace html
