// A module flagged against a reference is a finding as the others are: the
// text, the JSON and the page all list it, each where problems (a bad
// module) or notes (a warned one) go, and the counts add up to the verdict.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "report/json_reader.h"
#include "run_program.h"

namespace {

// Made once: a good run's report as the reference, and a run of the same
// set-up whose module 52 has its spectrum shifted: flagged bad, and nothing
// else is wrong with it.
class Flags : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (std::vector<std::string> args : {std::vector<std::string>{"run", "good.dat", "40", "7"},
                                          std::vector<std::string>{"run", "shifts.dat", "20", "7", "shifts"}}) {
      const ProgramResult made = runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = args, .workDir = dir_->path()});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    const ProgramResult report = runProgram(
        {.args = {"--check", "--json", "-f", "good.dat"}, .workDir = dir_->path(), .stdoutFile = dir_->path() + "/good.json"});
    ASSERT_EQ(report.status, 0) << report.err;
    // Of two modules: one the sample run lacks (bad), one whose spectrum lies elsewhere (bad); the sample's two others are new to it (warn).
    std::string flat(255 * 3, ' ');
    for (std::size_t i = 0; i < 255; ++i) flat.replace(i * 3, 3, ", 0");
    dir_->write("small.json", R"({"format": 1, "program": "oxelcheck", "modules": [
    {"module": 2, "adc": 3, "sync100": {"count": 0}, "spectrum": {"bins": [3)" + flat + R"(]}},
    {"module": 3, "adc": 2, "sync100": {"count": 0}, "spectrum": {"bins": [0)" + flat.substr(0, 39 * 3) + ", 2" +
                                   flat.substr(0, 215 * 3) + R"(]}}]})");
  }
  static void TearDownTestSuite() { delete dir_; }
  static ProgramResult check(std::vector<std::string> args) {
    args.insert(args.begin(), "--check");
    return runProgram({.args = args, .workDir = dir_->path()});
  }
  static TempDir *dir_;
};
TempDir *Flags::dir_ = nullptr;

/// The kind and count of each finding of the JSON report `doc` that has
/// any, and the modules of its places; the problems' and notes' sums.
struct JsonFindings {
  std::string listed;
  std::uint64_t problems = 0, notes = 0;
};
JsonFindings jsonFindings(const JsonValue &doc) {
  JsonFindings found;
  for (const JsonValue &f : doc.member("findings")->elements) {
    const std::uint64_t count = f.member("count")->integer;
    if (count == 0) continue;
    (f.member("problem")->boolean ? found.problems : found.notes) += count;
    found.listed += f.member("kind")->text + " " + std::to_string(count) + ":";
    for (const JsonValue &p : f.member("places")->elements) {
      const JsonValue *module = p.member("module");
      found.listed += module != nullptr && module->type == JsonValue::Type::Number ? " " + std::to_string(module->integer) : " -";
    }
    found.listed += "\n";
  }
  return found;
}

TEST_F(Flags, AFlagIsAFindingInEveryReport) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string text;   // the text report's findings
    std::string json;   // the JSON's findings with a count, and their places' modules
    std::string page;   // the page's findings table, its rows' kind, count and module
  } cases[] = {
      {"a bad module alone",
       {"--reference=good.json", "-f", "shifts.dat"},
       2,
       R"(Findings
  problem  module bad against reference             1
           module 52: rate 1.09 of the reference's, spectrum KS distance 0.552
)",
       "module_bad_against_reference 1: 52\n",
       "module_bad_against_reference 1 52\n"},
      {"bad and warned modules among other findings",
       {"--reference=small.json", "-f", SAMPLE_DIR "/run.dat"},
       2,
       R"(Findings
  problem  length not whole items                   1
           block 3, offset 0x20014
  problem  bad item                                 1
           block 2, item 4, offset 0x10030
  problem  partial final block                      1
           block 4, 100 of 65,536 bytes, offset 0x30000
  problem  module bad against reference             2
           module 2: in the reference, not in the run
           module 3: rate unknown, spectrum KS distance 0.500
  note     wave-form item                           1
           block 3, item 1, offset 0x20018
  note     undefined information code               1
           block 1, item 9, offset 0x58
  note     module warn against reference            2
           module 4: in the run, not in the reference
           module 63: in the run, not in the reference
)",
       "length_not_whole_items 1: -\nbad_item 1: -\npartial_block 1: -\nwave_form_item 1: -\nundefined_code 1: -\nmodule_bad_against_reference 2: 2 3\n"
       "module_warn_against_reference 2: 4 63\n",
       "length_not_whole_items 1 \nbad_item 1 \npartial_block 1 \nmodule_bad_against_reference 2 2\nmodule_bad_against_reference  3\nwave_form_item 1 \n"
       "undefined_code 1 \nmodule_warn_against_reference 2 4\nmodule_warn_against_reference  63\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult text = check(c.args);
    const std::size_t from = text.out.find("\nFindings\n");
    ASSERT_NE(from, std::string::npos) << text.out;
    EXPECT_EQ(text.out.substr(from + 1, text.out.find("\n\n", from + 1) - from), c.text);
    EXPECT_EQ(text.status, c.status);

    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const ProgramResult json = check(args);
    EXPECT_EQ(json.status, c.status);
    JsonValue doc;
    std::size_t at = 0;
    ASSERT_EQ(readJson(json.out, doc, at), nullptr);
    const JsonFindings found = jsonFindings(doc);
    EXPECT_EQ(found.listed, c.json);
    // The verdict's counts are the findings' sums.
    EXPECT_EQ(doc.member("problems")->integer, found.problems);
    EXPECT_EQ(doc.member("notes")->integer, found.notes);

    args[0] = "--html=flags.html";
    ASSERT_EQ(check(args).status, c.status);
    const std::string html = fileBytes(dir_->path() + "/flags.html");
    const std::size_t table = html.find("<table class=\"findings\">", html.find("<section id=\"findings\">"));
    ASSERT_NE(table, std::string::npos);
    const std::string rows = html.substr(table, html.find("</table>", table) - table);
    std::string page;
    const std::regex row("<tr class=\"place\" data-kind=\"([a-z_]+)\"[^>]*><td[^>]*>[^<]*</td><td class=\"n\">([0-9]*)</td>"
                         "<td[^>]*>[^<]*</td><td[^>]*>[^<]*</td><td[^>]*>([0-9]*)</td>");
    for (auto it = std::sregex_iterator(rows.begin(), rows.end(), row); it != std::sregex_iterator(); ++it)
      page += (*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + "\n";
    EXPECT_EQ(page, c.page) << rows;
  }
}

// The verdict's line on the page links each kind of finding it counts, flags among them.
TEST_F(Flags, ThePageVerdictLinksTheFlags) {
  ASSERT_EQ(check({"--html=verdict.html", "--reference=small.json", "-f", SAMPLE_DIR "/run.dat"}).status, 2);
  const std::string html = fileBytes(dir_->path() + "/verdict.html");
  EXPECT_NE(html.find("<p class=\"summary\"><a href=\"#finding-length_not_whole_items\" class=\"problem\">1 length not whole items</a>, "
                      "<a href=\"#finding-bad_item\" class=\"problem\">1 bad item</a>, "
                      "<a href=\"#finding-partial_block\" class=\"problem\">1 partial final block</a>, "
                      "<a href=\"#finding-module_bad_against_reference\" class=\"problem\">2 module bad against reference</a>, "
                      "<a href=\"#finding-wave_form_item\" class=\"note\">1 wave-form item</a>, "
                      "<a href=\"#finding-undefined_code\" class=\"note\">1 undefined information code</a>, "
                      "<a href=\"#finding-module_warn_against_reference\" class=\"note\">2 module warn against reference</a></p>"),
            std::string::npos)
      << html.substr(0, 4000);
  EXPECT_NE(html.find("id=\"finding-module_bad_against_reference\""), std::string::npos);
  EXPECT_NE(html.find("id=\"finding-module_warn_against_reference\""), std::string::npos);
}

}  // namespace
