// The sections of the check's page, in the order writeHtmlReport writes
// them; each writes its markup to `out` from the facts and the figures
// derived beside them.
#pragma once

#include "check/check_facts.h"
#include "report/report_figures.h"
#include "report/report_sink.h"

struct LiveStamp;

namespace html {

/// The document's head, with its style, up to the start of <main>; with
/// `stamp` (--every), what the snapshot covers, and its alarms.
void head(ReportSink &out, const CheckFacts &f, const LiveStamp *stamp);
/// The path, the verdict and what was found, linked to the findings.
void verdict(ReportSink &out, const CheckFacts &f);
/// Every module at a glance: the module-by-ASIC grid and small spectra.
void overview(ReportSink &out, const CheckFacts &f, const ReportFigures &figures);
/// The file's size and blocks, and the items of each kind.
void fileAndItems(ReportSink &out, const CheckFacts &f);
/// ADC items per block over the run.
void rateChart(ReportSink &out, const CheckFacts &f);
/// Each module's SYNC100 time against block number, rings where it went back.
void syncCharts(ReportSink &out, const CheckFacts &f);
/// A section for each module: its spectrum and occupancy map.
void modules(ReportSink &out, const CheckFacts &f);
/// The findings' table, with the command that shows each place.
void findings(ReportSink &out, const CheckFacts &f, const ReportFigures &figures);

}  // namespace html
