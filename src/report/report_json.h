// The check's report for scripts: one JSON document of the same facts as
// the text report, laid out as doc/report-json.md describes.
#pragma once

#include "check/check_facts.h"
#include "report/report_sink.h"

struct LiveStamp;

/// Writes the document of `facts` to `out`; with `stamp` (--every), on one
/// line, with what the stamp says of the snapshot.
void writeJsonReport(const CheckFacts &facts, ReportSink &out, const LiveStamp *stamp);
inline void writeJsonReport(const CheckFacts &facts, ReportSink &out) { writeJsonReport(facts, out, nullptr); }

/// Writes the same document as writeJsonReport(facts, out) on one line (a
/// JSON Line, as a campaign keeps them).
void writeJsonReportLine(const CheckFacts &facts, ReportSink &out);
