// The sections of the check's page, in the order writeHtmlReport writes
// them; each writes its markup to `out` from the facts and the figures
// derived beside them.
#pragma once

#include "check/check_facts.h"
#include "report/report_figures.h"
#include "report/report_sink.h"

struct LiveStamp;

namespace html {

/// The document's head, with its style, the page's navigation, and the
/// start of <main>; with `stamp` (--every), what the snapshot covers.
void head(ReportSink &out, const CheckFacts &f, const LiveStamp *stamp);
/// With `stamp` (--every): the <meta> lines of the blocks covered, live or
/// not, and the refresh while live; the page's first line, live as of when,
/// covering what, or how the run ended; and while live, the alarms section
/// after the verdict.
void liveHead(ReportSink &out, const CheckFacts &f, const LiveStamp &stamp);
void liveBanner(ReportSink &out, const CheckFacts &f, const LiveStamp &stamp);
void liveAlarms(ReportSink &out, const LiveStamp &stamp);
/// Against a reference (--reference): what the run was compared with, and a
/// row for each module that is not good; nothing without one.
void reference(ReportSink &out, const CheckFacts &f);
/// The path, the verdict and what was found, linked to the findings, and
/// the command that shows the earliest place.
/// While live (`stamp`), an alarm raised makes the badge ALARM, not sound.
void verdict(ReportSink &out, const CheckFacts &f, const ReportFigures &figures, const LiveStamp *stamp);
/// The findings: a row for each kind with its first place and the command
/// that shows it, the other places folded below.
void findings(ReportSink &out, const CheckFacts &f, const ReportFigures &figures);
/// Every module at a glance: the modules that stand out, the module-by-ASIC grid with each module's
/// flag against the reference, and small spectra on one scale.
void overview(ReportSink &out, const CheckFacts &f, const ReportFigures &figures);
/// ADC items over the run: per block, the blocks of problems (and of a live
/// snapshot's alarms) marked; while live, per second of the latest run time.
void rateChart(ReportSink &out, const CheckFacts &f, const LiveStamp *stamp);
/// The run over its time: each module's rate in each timeline window
/// against its own median, the timeline's findings marked where they start
/// and good time shaded; the mean ADC value of each module whose gain
/// changed.
void timeline(ReportSink &out, const CheckFacts &f);
/// The timeline window, with its fraction, at `seconds` of run time.
double windowAt(const CheckFacts &f, double seconds);
/// The SYNC100 time of each module that deviates, against block number,
/// rings where it went back; one line names the others.
void syncCharts(ReportSink &out, const CheckFacts &f, const ReportFigures &figures);
/// A folded section for each module: its spectrum and occupancy map.
void modules(ReportSink &out, const CheckFacts &f);
/// The file's size and blocks, and the items of each kind.
void fileAndItems(ReportSink &out, const CheckFacts &f);

}  // namespace html
