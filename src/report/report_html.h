// The check's report for eyes: one self-contained HTML page (inline CSS and
// SVG, no script, nothing fetched) of the same facts as the text report,
// for a shift: what is wrong first (the verdict, a live snapshot's alarms,
// the flags against a reference, the findings), then the overview of the
// modules, the rate and the SYNC100 time that deviates over the run, each
// module's spectrum and occupancy map folded, and the file's figures.
#pragma once

#include "check/check_facts.h"
#include "report/report_sink.h"

struct LiveStamp;

/// Writes the page of `facts` to `out`. With `stamp` (--every), the page
/// says what the snapshot covers.
void writeHtmlReport(const CheckFacts &facts, ReportSink &out, const LiveStamp *stamp);
inline void writeHtmlReport(const CheckFacts &facts, ReportSink &out) { writeHtmlReport(facts, out, nullptr); }
