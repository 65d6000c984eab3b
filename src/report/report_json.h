// The check's report for scripts: one JSON document of the same facts as
// the text report, laid out as doc/report-json.md describes.
#pragma once

#include "check/check_facts.h"
#include "report/report_sink.h"

/// Writes the document of `facts` to `out`.
void writeJsonReport(const CheckFacts &facts, ReportSink &out);
