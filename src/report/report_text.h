// The check's report for a person at a terminal: a verdict line, then the
// file, the items, the modules, time, two pictures and the findings.
#pragma once

#include "check/check_facts.h"

/// Writes the report of `facts` to the output buffer.
void writeTextReport(const CheckFacts &facts);
