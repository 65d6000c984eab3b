// The check's report for scripts: one JSON document of the same facts as
// the text report, laid out as doc/report-json.md describes.
#pragma once

#include "check/check_facts.h"

/// Writes the document of `facts` to the output buffer.
void writeJsonReport(const CheckFacts &facts);
