// Small helpers for the report writers: text and numbers into a sink.
// Reports are short, so these favour plainness over speed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "format/number_format.h"
#include "report/report_sink.h"
#include "io/utf8.h"

/// Text of any length.
void reportText(ReportSink &out, const char *text);

/// Formatted text of any length, through vsnprintf.
__attribute__((format(printf, 2, 3))) void reportf(ReportSink &out, const char *format, ...);
__attribute__((format(printf, 2, 0))) void vreportf(ReportSink &out, const char *format, va_list args);

/// `path` as a shell word that a user can paste, into `word`: as it is when
/// it holds only safe characters; else in single quotes; and where it holds
/// a control character or a byte that is not UTF-8, as $'...' with each such
/// byte escaped ("\n", "\033"), as ls and git show such names.
void shellWord(const char *path, std::string &word);

/// `path` for a person at a terminal: as it is, unless it holds a control
/// character or a byte that is not UTF-8; then as shellWord gives it, so
/// that nothing in a name can move the cursor or split a line.
void reportPath(ReportSink &out, const char *path);

/// True if `path` holds a control character (C0, DEL or C1) or a byte that is
/// not part of valid UTF-8.
bool needsEscapes(const char *path);
