// The check's report for a person at a terminal: a verdict line, then the
// file, the items, the modules, time, two pictures and the findings.
#pragma once

#include "check/check_facts.h"
#include "report/report_sink.h"

/// Writes the report of `facts` to `out`.
void writeTextReport(const CheckFacts &facts, ReportSink &out);
