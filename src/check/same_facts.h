// Two checks' facts compared as facts, not as the reports made of them: the
// fuzzers and the tests ask whether 1 thread, N threads and a stream found
// the same, and are told which field differs first.
#pragma once

#include <string>

#include "check/check_facts.h"

/// Whether `a` and `b` hold the same facts, field by field: the path by its
/// text, the places of a finding only as far as each keeps them, the
/// modules (and their sync slices) that either check wrote, as its
/// modulesTouched notes them: the others are all zero in both, as
/// unwrittenModulesZero() checks. Where they differ and `firstDifference` is
/// given, it is set to the first field that does and both values, such as
/// "modules[3].spectrum[17]: 5 against 6".
bool sameFacts(const CheckFacts &a, const CheckFacts &b, std::string *firstDifference = nullptr);

/// The same, but for the size and whether it is known: of a stream, whose
/// facts give the bytes read, against its file's.
bool sameFactsButSize(const CheckFacts &a, const CheckFacts &b, std::string *firstDifference = nullptr);

/// Whether every module of `facts` that its check did not note as written
/// (modulesTouched) is all zero, its sync slices too, as sameFacts takes
/// them; if not, `firstWritten`, if given, names the first such module.
bool unwrittenModulesZero(const CheckFacts &facts, std::string *firstWritten = nullptr);
