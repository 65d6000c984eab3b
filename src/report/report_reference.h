// The reports' parts about a reference run (--reference): written only when
// one was given, so that every report without it stays as it was. The
// page's part is in page/reference.cpp.
#pragma once

#include "check/check_facts.h"
#include "report/json_writer.h"
#include "report/report_sink.h"

/// The text report's section: what the run was compared with, and, if
/// `eachModule`, a row for each module that is not good.
void writeReferenceText(ReportSink &out, const CheckFacts &facts, bool eachModule);

/// The text report's lines among the findings for the modules flagged
/// `flag` (Bad: problems, Warn: notes): a line for each module with why, if
/// `eachModule`; else the count alone (the modules that stand out name them).
void writeReferenceFindings(ReportSink &out, const CheckFacts &facts, Flag flag, bool eachModule);

/// Why a module has its flag, in a few words: "rate 0.50 of the
/// reference's, spectrum KS distance 0.012".
void flagReason(const ModuleFlag &flag, char (&text)[96]);

/// The JSON document's "reference" member.
void writeReferenceJson(JsonWriter &w, const CheckFacts &facts);
