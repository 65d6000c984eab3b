// The check's report for a person at a terminal: a verdict line, then the
// file, the items, the modules, time, two pictures and the findings. A run
// of many modules has a short form, one screen: its modules summarised and
// those that stand out named, in place of a table row for each.
#pragma once

#include <cstddef>

#include "check/check_facts.h"
#include "report/report_sink.h"

// Up to this many modules with items, the report has every module's tables
// and the module-by-ASIC grid (about 50 lines and 4 a module); past it, the
// short form. 16 modules' rows are still read at a glance, and are a screen
// and a half.
inline constexpr std::size_t FullReportModules = 16;

/// Writes the report of `facts` to `out`: in full up to FullReportModules
/// modules, else in its short form.
void writeTextReport(const CheckFacts &facts, ReportSink &out);

/// Writes the report of `facts` to `out` in full, whatever its modules (--modules).
void writeFullTextReport(const CheckFacts &facts, ReportSink &out);
