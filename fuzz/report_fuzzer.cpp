// Fuzzes the report writers on small facts: a run that the input describes
// compactly (see compact_run.h) is checked by one thread, as a file or as a
// pipe (whose facts give the bytes read, not a size), and its text, JSON
// and HTML reports must each be whole: the text ends with a newline, the
// JSON is one document (json_check.h), the page ends with </html> and the
// path, which the input may give, is escaped wherever it goes (no tag of
// its own in the page). Every report is valid UTF-8 however the path is made.
//
// Flags bit 3: checked as a pipe.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check_adapter.h"
#include "compact_run.h"
#include "json_check.h"
#include "report/report_html.h"
#include "report/report_json.h"
#include "report/report_text.h"

namespace {

[[noreturn]] void fail(const char *report, const char *what, const std::string &text) {
  std::fprintf(stderr, "report_fuzzer: the %s report %s; it was:\n%s\n", report, what, text.c_str());
  std::abort();
}

/// Whether `text` is valid UTF-8.
bool validUtf8(std::string_view text) {
  // A JSON string of the text is one exactly when the text is valid UTF-8
  // with no control character but the ones a report may hold.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') quoted += ' ';
    else if (c == '"' || c == '\\') quoted += '.';
    else quoted += c;
  }
  quoted += '"';
  return JsonCheck::isDocument(quoted);
}

/// The report `write` makes of `facts`, as a string.
std::string reportOf(void (*write)(const CheckFacts &, ReportSink &), const CheckFacts &facts) {
  StringSink sink;
  write(facts, sink);
  return std::move(sink.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static CompactRun run;
  readCompactRun(data, size, run);
  const CheckFacts &facts =
      run.flags & 8 ? checkPipeBytes(0, run.bytes, run.asked, 1) : checkFileBytes(0, run.bytes, run.asked, 1);

  // The report as it comes, short past 16 modules, and in full (--modules).
  for (const auto writer : {writeTextReport, writeFullTextReport}) {
    const std::string text = reportOf(writer, facts);
    if (text.empty() || text.back() != '\n') fail("text", "does not end with a newline", text);
    if (!validUtf8(text)) fail("text", "is not UTF-8", text);
  }

  const std::string json = reportOf(writeJsonReport, facts);
  std::size_t where = 0;
  if (!JsonCheck::isDocument(json, &where))
    fail("JSON", ("is not one JSON document from byte " + std::to_string(where)).c_str(), json);

  const std::string page = reportOf(writeHtmlReport, facts);
  constexpr std::string_view End = "</html>\n";
  if (page.size() < End.size() || std::string_view(page).substr(page.size() - End.size()) != End)
    fail("HTML", "does not end with </html>", page);
  if (!validUtf8(page)) fail("HTML", "is not UTF-8", page);
  // The page has no script and no tag the path could have brought.
  for (const char *tag : {"<script", "<img", "<iframe"})
    if (page.find(tag) != std::string::npos) fail("HTML", "holds a tag it never writes", page);
  return 0;
}
