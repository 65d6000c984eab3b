// The check's report for eyes: one self-contained HTML page (inline CSS and
// SVG, no script, nothing fetched) of the same facts as the text report:
// the verdict, the file, the rate and SYNC100 time over the run, each
// module's spectrum and occupancy map, and the findings.
#pragma once

#include "check/check_facts.h"
#include "report/report_sink.h"

struct LiveStamp;

/// Writes the page of `facts` to `out`. With `stamp` (--every), the page
/// says what the snapshot covers.
void writeHtmlReport(const CheckFacts &facts, ReportSink &out, const LiveStamp *stamp);
inline void writeHtmlReport(const CheckFacts &facts, ReportSink &out) { writeHtmlReport(facts, out, nullptr); }
