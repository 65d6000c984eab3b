// The report writers write to the sink they are given and to nothing else:
// a string gets the very bytes that the program prints (text, JSON) and
// writes (the page), and the program's output buffer, with a listing's text
// pending in it, is left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "block_builder.h"
#include "capture.h"
#include "check/check.h"
#include "io/block_source.h"
#include "first_difference.h"
#include "io/output_buffer.h"
#include "report/report_html.h"
#include "report/report_json.h"
#include "report/report_text.h"
#include "run_program.h"

namespace {

// Megabytes: static, as the program keeps them.
RunCheck &Check = *new RunCheck;

/// Random blocks, which find something of every kind, then a partial block:
/// both kinds of "to see it" command, in the text and on the page.
std::string damagedRun() {
  std::uint64_t state = 0x51c4u;
  return randomBlocks(state, 40) + std::string(321, '\x01');
}

/// The facts of the run at `path`, as the check of the program finds them.
const CheckFacts &factsOf(const std::string &path) {
  BlockSource source;
  if (source.open(path.c_str()) != 0) ADD_FAILURE() << "cannot open " << path;
  // Named as the program names it, run from the run's folder.
  BlockSource named;
  EXPECT_EQ(named.adopt(fdopen(dup(source.fd()), "r"), "run.dat"), 0);
  EXPECT_EQ(Check.checkFile(named, BlockRange{}, false, 1), 0);
  return Check.facts();
}

TEST(ReportSinks, AStringGetsTheBytesTheProgramWrites) {
  TempDir dir;
  const std::string path = dir.write("run.dat", damagedRun());
  const ProgramResult text =
      runProgram({.args = {"--check", "--threads=1", "--html=page.html", "-f", "run.dat"}, .workDir = dir.path()});
  const ProgramResult json =
      runProgram({.args = {"--check", "--json", "--threads=1", "-f", "run.dat"}, .workDir = dir.path()});
  ASSERT_EQ(text.status, 2) << text.err;
  ASSERT_EQ(json.status, 2) << json.err;
  const CheckFacts &facts = factsOf(path);
  const struct {
    const char *name;
    void (*write)(const CheckFacts &, ReportSink &);
    std::string expected;
  } writers[] = {
      {"text", writeTextReport, text.out},
      {"JSON", writeJsonReport, json.out},
      {"page", writeHtmlReport, fileBytes(dir.path() + "/page.html")},
  };
  for (const auto &w : writers) {
    SCOPED_TRACE(w.name);
    StringSink sink;
    w.write(facts, sink);
    EXPECT_EQ(firstDifference(sink.text, w.expected), "");
  }
}

TEST(ReportSinks, AReportToAStringLeavesTheOutputBufferAsItWas) {
  TempDir dir;
  const CheckFacts &facts = factsOf(dir.write("run.dat", damagedRun()));
  StringSink text, json, page;
  const std::string listing = captureListing([&] {
    outputText("a line of the listing, not yet written out\n");
    writeTextReport(facts, text);
    writeJsonReport(facts, json);
    writeHtmlReport(facts, page);
    outputText("and the next\n");
  });
  EXPECT_EQ(listing, "a line of the listing, not yet written out\nand the next\n");
  EXPECT_EQ(text.text.substr(0, text.text.find('\n') + 1), "run.dat: DAMAGED: 25 problems, 56,489 notes\n");
  EXPECT_EQ(json.text.substr(0, 15), "{\n  \"format\": 1");
  EXPECT_EQ(page.text.substr(0, 16), "<!DOCTYPE html>\n");
}

}  // namespace
