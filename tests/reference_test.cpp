// oxelcheck --check --reference=REF.json: each module flagged good, warn or
// bad against an earlier good run, on runs made to go wrong in one way each;
// a reference that cannot be used, refused before the run is opened; and
// the small JSON reader the reference is read with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "block_builder.h"
#include "report/json_reader.h"
#include "run_program.h"

namespace {

// Made once for the suite: a good run, its report as the reference, and
// shorter runs of the same set-up, healthy or with module 52 (the first of
// the seed's) gone wrong.
class Reference : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The order matters: the runs are generated first,
  // then good.dat is checked and its JSON report saved as good.json, which most of the tests name
  // as their reference.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Runs the generator in the shared directory, so the file names stay relative. It returns
    // nothing because ASSERT_EQ can stand only in a function returning void.
    auto generate = [](std::vector<std::string> args) {
      const ProgramResult made = runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = args, .workDir = dir_->path()});
      ASSERT_EQ(made.status, 0) << made.err;
    };
    // The good run twice as long as the others, of the same seed: the same modules.
    generate({"run", "good.dat", "40", "7"});
    // The fault's name serves twice, as the file's name and as the generator's last argument:
    // "stops" makes stops.dat. The run length and seed match healthy.dat, so the fault is the one
    // argument that differs.
    for (const char *fault : {"stops", "halves", "shifts", "fades", "pause"})
      generate({"run", std::string(fault) + ".dat", "20", "7", fault});
    generate({"run", "healthy.dat", "20", "7"});
    // The program's standard output goes straight to good.json. Status 0 is required below: the
    // reference has to come from a run that the check itself finds sound.
    const ProgramResult report =
        runProgram({.args = {"--check", "--json", "-f", "good.dat"}, .workDir = dir_->path(), .stdoutFile = dir_->path() + "/good.json"});
    ASSERT_EQ(report.status, 0) << report.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  // Puts --check ahead of the given arguments and runs in the shared directory. Names such as
  // good.json can then be given bare, and they appear bare in the expected messages.
  static ProgramResult check(std::vector<std::string> args) {
    args.insert(args.begin(), "--check");
    return runProgram({.args = args, .workDir = dir_->path()});
  }
  // Static because the suite's set-up and check() are static and the tests share one directory.
  // Files that a test writes there stay for the tests after it, so new names must not clash with
  // the generated ones.
  static TempDir *dir_;
};
TempDir *Reference::dir_ = nullptr;

/// The text report from the line that starts with `from` to the next empty line.
std::string section(const std::string &report, const std::string &from) {
  // The newline in front makes the match hold at a line's start, so the same words inside a
  // finding are passed over. A section on the report's very first line would not be found either.
  const std::size_t start = report.find("\n" + from);
  if (start == std::string::npos) return "";
  const std::size_t end = report.find("\n\n", start + 1);
  // The length end - start keeps the section's own last newline and drops the empty line. In
  // "a\nX\n\n" start is 1 and end is 3, which gives "X\n". With no empty line after it, substr
  // stops at the end of the report.
  return report.substr(start + 1, end - start);
}

TEST_F(Reference, FlagsTheModuleThatWentWrong) {
  // Module 52 is the one that goes wrong, where one does: its row in the
  // section's table, and why among the findings.
  // The stopped module is a problem of the run's own too, and the rate
  // that halves or fades half-way a note of its own.
  const struct {
    const char *run;
    int status;
    const char *verdict;  // what the first line says after the name
    std::string row;
    std::string why;      // "" where the module is not bad
  } cases[] = {
      {"healthy", 0, "sound: no problems,", "", ""},
      // A PAUSE left open is the check's own note; the module still delivers.
      {"pause", 0, "sound: no problems,", "", ""},
      {"stops", 2, "DAMAGED: 2 problems,", "      52  bad        6,616       13,104   0.50  0.009\n",
       "rate 0.50 of the reference's, spectrum KS distance 0.009"},
      {"halves", 0, "sound: no problems, 2 notes", "      52 warn       10,339       13,104   0.79  0.008\n", ""},
      {"fades", 2, "DAMAGED: 1 problem, 1 note", "      52  bad        7,603       13,104   0.58  0.006\n",
       "rate 0.58 of the reference's, spectrum KS distance 0.006"},
      {"shifts", 2, "DAMAGED: 1 problem,", "      52  bad       14,281       13,104   1.09  0.552\n",
       "rate 1.09 of the reference's, spectrum KS distance 0.552"},
  };
  const std::string Head = "Against the reference good.json (a SYNC100 step taken as 10 ns)\n";
  const std::string Table = "  module flag        ADC/s    reference  ratio     KS\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.run);
    const std::string modules = c.row.empty()      ? "  modules: 11 good, 0 warn, 0 bad\n"
                                : c.why.empty() ? "  modules: 10 good, 1 warn, 0 bad\n"
                                                : "  modules: 10 good, 0 warn, 1 bad\n";
    const std::string flags = Head + modules + (c.row.empty() ? "" : Table + c.row);
    const std::string finding =
        c.why.empty() ? "" : "  problem  module bad against reference             1\n           module 52: " + c.why + "\n";
    const ProgramResult result = check({"--reference=good.json", "-f", std::string(c.run) + ".dat"});
    EXPECT_EQ(section(result.out, "Against the reference"), flags);
    const std::size_t at = result.out.find("  problem  module bad against reference");
    EXPECT_EQ(at == std::string::npos ? "" : result.out.substr(at, finding.size()), finding);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    // The verdict counts the bad module with the problems, first line and last.
    const std::string verdict = result.out.substr(0, result.out.find('\n') + 1);
    EXPECT_TRUE(verdict.starts_with(std::string(c.run) + ".dat: " + c.verdict))
        << verdict;
    EXPECT_TRUE(result.out.ends_with("\n\n" + verdict)) << verdict;
  }
}

/// A module of a report read back: what a reference of it needs.
struct ReportModule {
  std::uint64_t number = 0, adc = 0, syncCount = 0, first = 0, last = 0;
  std::vector<std::uint64_t> bins;
};

/// The modules of the --json report `text`, read with the program's own reader.
std::vector<ReportModule> reportModules(const std::string &text) {
  JsonValue report;
  std::size_t at = 0;
  EXPECT_EQ(readJson(text, report, at), nullptr) << at;
  std::vector<ReportModule> modules;
  if (report.member("modules") == nullptr) return modules;
  for (const JsonValue &m : report.member("modules")->elements) {
    ReportModule r;
    r.number = m.member("module")->integer;
    r.adc = m.member("adc")->integer;
    r.syncCount = m.member("sync100")->member("count")->integer;
    if (r.syncCount != 0) {
      r.first = m.member("sync100")->member("first")->integer;
      r.last = m.member("sync100")->member("last")->integer;
    }
    for (const JsonValue &bin : m.member("spectrum")->member("bins")->elements) r.bins.push_back(bin.integer);
    modules.push_back(std::move(r));
  }
  return modules;
}

/// A reference of `modules`, as small as the reader takes.
std::string referenceText(const std::vector<ReportModule> &modules) {
  std::string text = R"({"format": 1, "program": "oxelcheck", "modules": [)";
  for (const ReportModule &m : modules) {
    if (&m != modules.data()) text += ", ";
    text += R"({"module": )" + std::to_string(m.number) + R"(, "adc": )" + std::to_string(m.adc) + R"(, "sync100": {"count": )" + std::to_string(m.syncCount);
    if (m.syncCount != 0) text += R"(, "first": )" + std::to_string(m.first) + R"(, "last": )" + std::to_string(m.last);
    text += R"(}, "spectrum": {"bins": [)";
    for (std::size_t b = 0; b < m.bins.size(); ++b) {
      if (b != 0) text += ", ";
      text += std::to_string(m.bins[b]);
    }
    text += "]}}";
  }
  return text + "]}";
}

/// Each flag of module `m` in the --json report `text` with a reference: "flag rate_flag shape_flag".
std::string flagsOf(const std::string &text, std::uint64_t m) {
  JsonValue report;
  std::size_t at = 0;
  if (readJson(text, report, at) != nullptr || report.member("reference") == nullptr) return "no reference";
  auto word = [](const JsonValue *v) { return v == nullptr ? "missing" : v->type == JsonValue::Type::Null ? "null" : v->text; };
  for (const JsonValue &f : report.member("reference")->member("modules")->elements)
    if (f.member("module")->integer == m)
      return word(f.member("flag")) + " " + word(f.member("rate_flag")) + " " + word(f.member("shape_flag"));
  return "not listed";
}

// A module inside each band of its rate against the reference's (the ratio
// taken by scaling its reference spectrum) and of its shape (a share of its
// items moved to the last bin): the warn bands are no worse than warn, the
// bad ones bad; the rest of the modules stay good.
TEST_F(Reference, EachBandOfRateAndShape) {
  const ProgramResult own = check({"--json", "-f", "healthy.dat"});
  ASSERT_EQ(own.status, 0);
  const std::vector<ReportModule> modules = reportModules(own.out);
  ASSERT_EQ(modules.size(), 11u);
  const std::uint64_t Module = modules[1].number;  // 53
  ASSERT_EQ(modules[1].bins.back(), 0u);
  const struct {
    const char *name;
    double rate;   // the run's rate over the reference's, by a reference ADC count scaled by its inverse
    double moved;  // the share of the reference's items moved to the last bin: about the KS distance
    std::string flags;
    int status;
  } cases[] = {
      {"rate 0.7", 0.7, 0, "warn warn good", 0},   {"rate 1.5", 1.5, 0, "warn warn good", 0},
      {"rate 0.5", 0.5, 0, "bad bad good", 2},     {"rate 1.8", 1.8, 0, "bad bad good", 2},
      {"rate 0.85", 0.85, 0, "good good good", 0}, {"KS 0.15", 1, 0.15, "warn good warn", 0},
      {"KS 0.25", 1, 0.25, "bad good bad", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReportModule> reference = modules;
    ReportModule &m = reference[1];
    m.adc = 0;
    for (std::uint64_t &bin : m.bins) {
      bin = static_cast<std::uint64_t>(std::llround(static_cast<double>(bin) / c.rate * (1 - c.moved)));
      m.adc += bin;
    }
    // The count rounded as the rate asks: the moved items into the last
    // bin, a bin's rounding into the fullest.
    const auto target = static_cast<std::int64_t>(std::llround(static_cast<double>(modules[1].adc) / c.rate));
    std::uint64_t &into = c.moved != 0 ? m.bins.back() : *std::max_element(m.bins.begin(), m.bins.end());
    into = static_cast<std::uint64_t>(static_cast<std::int64_t>(into) + target - static_cast<std::int64_t>(m.adc));
    m.adc = static_cast<std::uint64_t>(target);
    dir_->write("band.json", referenceText(reference));
    const ProgramResult result = check({"--json", "--reference=band.json", "-f", "healthy.dat"});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(flagsOf(result.out, Module), c.flags);
    for (const ReportModule &other : modules) {
      if (other.number == Module) continue;
      EXPECT_EQ(flagsOf(result.out, other.number), "good good good") << other.number;
    }
    // In the text, a warn alone keeps the table of the modules not good.
    if (c.flags.starts_with("warn")) {
      const ProgramResult text = check({"--reference=band.json", "-f", "healthy.dat"});
      EXPECT_EQ(text.status, 0);
      EXPECT_TRUE(text.out.starts_with("healthy.dat: sound: no problems, 1 note\n")) << text.out.substr(0, 200);
      const std::string flags = section(text.out, "Against the reference");
      EXPECT_TRUE(std::regex_match(flags, std::regex("Against the reference band.json \\(a SYNC100 step taken as 10 ns\\)\n"
                                                     "  modules: 10 good, 1 warn, 0 bad\n"
                                                     "  module flag        ADC/s    reference  ratio     KS\n"
                                                     "      53 warn +[0-9,]+ +[0-9,]+ +[0-9.]+ +[0-9.]+\n")))
          << flags;
    }
  }
}

// A run's own report as its reference: every module good, where the
// modules' SYNC100 times begin and end apart (module 0's begin late, module
// 3's end early), so that the run time is the earliest first to the latest
// last of any module, the same in the reference as in the run.
TEST(ReferenceOfItsOwnRun, EveryModuleGood) {
  TempDir dir;
  std::string run;
  for (std::uint32_t b = 1; b <= 40; ++b) {
    BlockContent block{{0x0000aa01, b, 0, 0, 0}, {}, {}, 0};
    for (std::uint32_t m = 0; m < 4; ++m) {
      if ((m != 0 || b > 10) && (m != 3 || b <= 20)) block.items.push_back({infoWord(m, 4, 0), b * 0x100000 + m});
      for (std::uint32_t i = 0; i < 50; ++i) block.items.push_back({adcWord(0, m, i % 4, i % 8, 100 + i + 10 * m), 0});
    }
    run += blockBytes(block);
  }
  dir.write("own.dat", run);
  const ProgramResult own = runProgram({.args = {"--check", "--json", "-f", "own.dat"}, .workDir = dir.path(),
                                        .stdoutFile = dir.path() + "/own.json"});
  ASSERT_EQ(own.status, 0) << own.err;
  const std::vector<ReportModule> modules = reportModules(fileBytes(dir.path() + "/own.json"));
  ASSERT_EQ(modules.size(), 4u);
  EXPECT_EQ(modules[0].first, 11u * 0x100000);
  EXPECT_EQ(modules[3].last, 20u * 0x100000 + 3);
  EXPECT_EQ(modules[2].last, 40u * 0x100000 + 2);
  const ProgramResult json = runProgram({.args = {"--check", "--json", "--reference=own.json", "-f", "own.dat"}, .workDir = dir.path()});
  EXPECT_EQ(json.status, 0) << json.err;
  for (std::uint64_t m = 0; m < 4; ++m) EXPECT_EQ(flagsOf(json.out, m), "good good good") << m;
  const ProgramResult text = runProgram({.args = {"--check", "--reference=own.json", "-f", "own.dat"}, .workDir = dir.path()});
  EXPECT_EQ(section(text.out, "Against the reference"),
            "Against the reference own.json (a SYNC100 step taken as 10 ns)\n  modules: 4 good, 0 warn, 0 bad\n");
  EXPECT_EQ(text.status, 0);
}

TEST_F(Reference, FlagsInTheJsonOnlyWhenAsked) {
  // At the same tick: the run's seconds are the timeline's.
  const ProgramResult plain = check({"--json", "--tick=20", "-f", "shifts.dat"});
  EXPECT_EQ(plain.out.find("\"reference\""), std::string::npos);
  const ProgramResult flagged = check({"--json", "--tick=20", "--reference=good.json", "-f", "shifts.dat"});
  EXPECT_EQ(flagged.status, 2);
  // Apart from the counts, the flags' two kinds of finding after the others,
  // and the member at the end, the document is the plain one.
  const std::size_t member = flagged.out.find(",\n  \"reference\": {");
  ASSERT_NE(member, std::string::npos);
  std::string before = flagged.out.substr(0, member) + "\n}\n";
  const std::string flagKinds = R"(,
    {
      "kind": "module_bad_against_reference",
      "name": "module bad against reference",
      "problem": true,
      "count": 1,
      "places": [
        {
          "block": null,
          "item": null,
          "offset": null,
          "module": 52
        }
      ]
    },
    {
      "kind": "module_warn_against_reference",
      "name": "module warn against reference",
      "problem": false,
      "count": 0,
      "places": []
    }
  ]
})";
  ASSERT_NE(before.find(flagKinds), std::string::npos);
  before.replace(before.find(flagKinds), flagKinds.size(), "\n  ]\n}");
  const std::string counts = "\"sound\": false,\n  \"problems\": 1,";
  ASSERT_NE(before.find(counts), std::string::npos);
  before.replace(before.find(counts), counts.size(), "\"sound\": true,\n  \"problems\": 0,");
  const std::string verdict = "\"verdict_line\": \"shifts.dat: DAMAGED: 1 problem, no notes\"";
  ASSERT_NE(before.find(verdict), std::string::npos);
  before.replace(before.find(verdict), verdict.size(), "\"verdict_line\": \"shifts.dat: sound: no problems, no notes\"");
  EXPECT_EQ(before, plain.out);
  // Module 52 as the text gives it, at 20 ns a step: half the rates.
  EXPECT_NE(flagged.out.find(R"(      {
        "module": 52,
        "flag": "bad",
        "in_reference": true,
        "in_run": true,
        "rate": 7140.58,)"),
            std::string::npos);
  EXPECT_NE(flagged.out.find(R"("rate_flag": "good",
        "ks_distance": 0.552394)"),
            std::string::npos);
  EXPECT_NE(flagged.out.find("    \"tick_ns\": 20,\n    \"good\": 10,\n    \"warn\": 0,\n    \"bad\": 1,\n"), std::string::npos);
}

TEST_F(Reference, FlagsOnThePageAfterTheVerdict) {
  const std::string page = dir_->path() + "/flags.html";
  const ProgramResult result = check({"--reference=good.json", "--html=" + page, "-f", "fades.dat"});
  EXPECT_EQ(result.status, 2);
  const std::string html = fileBytes(page);
  const std::size_t verdict = html.find("<p class=\"verdict damaged\">DAMAGED: 1 problem,");
  const std::size_t flags = html.find(R"(<section id="reference">
<h2>Against the reference</h2>
<p>good.json (a SYNC100 step taken as 10 ns): 10 good, <span class="muted">0 warn</span>, <span class="problem">1 bad</span></p>
<table class="findings">
<tr><th class="n">module</th><th>flag</th><th>why</th></tr>
<tr data-module="52" data-flag="bad"><td class="n">52</td><td class="problem">bad</td><td>rate 0.58 of the reference's, spectrum KS distance 0.006</td></tr>
</table>
</section>
)");
  ASSERT_NE(verdict, std::string::npos);
  ASSERT_NE(flags, std::string::npos) << html.substr(0, 3000);
  EXPECT_LT(verdict, flags);
  EXPECT_LT(flags, html.find("class=\"overview"));
}

// Each module's flag sits on the overview's grid, above its column, in the
// columns' order; a module the reference flags has its section open.
TEST_F(Reference, FlagsOnTheGridAboveEachModule) {
  const std::string page = dir_->path() + "/grid.html";
  ASSERT_EQ(check({"--reference=good.json", "--html=" + page, "-f", "fades.dat"}).status, 2);
  const std::string html = fileBytes(page);
  const std::string grid = html.substr(html.find("<svg class=\"grid\""), html.find("</svg>", html.find("<svg class=\"grid\"")) - html.find("<svg class=\"grid\""));
  std::string flags;
  const std::regex flag("<title>module ([0-9]+): ([a-z ]+)</title><rect class=\"flag\" data-module=\"([0-9]+)\" data-flag=\"([a-z]+)\"");
  for (auto it = std::sregex_iterator(grid.begin(), grid.end(), flag); it != std::sregex_iterator(); ++it)
    flags += (*it)[1].str() + (*it)[2].str() + "/" + (*it)[3].str() + (*it)[4].str() + " ";
  EXPECT_EQ(flags, "52bad/52bad 53good/53good 54good/54good 55good/55good 56good/56good 57good/57good 58good/58good "
                   "59good/59good 60good/60good 61good/61good 62good/62good ");
  EXPECT_NE(html.find("<details class=\"card module\" id=\"module-52\" data-module=\"52\" open>"), std::string::npos);
  EXPECT_NE(html.find("<details class=\"card module\" id=\"module-53\" data-module=\"53\">"), std::string::npos);
  // Without a reference, no flag.
  ASSERT_EQ(check({"--html=" + page, "-f", "fades.dat"}).status, 0);
  EXPECT_EQ(fileBytes(page).find("class=\"flag\""), std::string::npos);
}

// The sample run against a reference of two modules: one it lacks, one
// whose spectrum lies elsewhere; its two others are new to the reference.
TEST_F(Reference, ModuleMissingFromTheRunIsBadANewOneAWarning) {
  // Text for 255 zero bins, three characters each (", 0"). With the one number written before it,
  // a spectrum reaches the 256 bins that the reader insists on.
  std::string flat(255 * 3, ' ');
  for (std::size_t i = 0; i < 255; ++i) flat.replace(i * 3, 3, ", 0");
  // Module 3 has its 2 counts in bin 40: one zero, 39 more, the 2, then 215 zeros, 256 in all.
  // Counting from 0 and keeping the sum of the bins equal to "adc" keeps the report consistent.
  dir_->write("small.json", R"({"format": 1, "program": "oxelcheck", "modules": [
    {"module": 2, "adc": 3, "sync100": {"count": 0}, "spectrum": {"bins": [3)" + flat + R"(]}},
    {"module": 3, "adc": 2, "sync100": {"count": 0}, "spectrum": {"bins": [0)" + flat.substr(0, 39 * 3) + ", 2" +
                                 flat.substr(0, 215 * 3) + R"(]}}]})");
  // The sample is named by its directory because the program runs in the temporary one, where
  // small.json lies.
  const ProgramResult result = check({"--reference=small.json", "-f", SAMPLE_DIR "/run.dat"});
  // With a SYNC100 count of 0 the reference gives no rate, so module 3 shows dashes there and is
  // judged by its spectrum alone. The distance of 0.500 means that half of the run's counts lie to
  // one side of bin 40.
  EXPECT_EQ(section(result.out, "Against the reference"), R"(Against the reference small.json (a SYNC100 step taken as 10 ns)
  modules: 0 good, 2 warn, 2 bad
  module flag        ADC/s    reference  ratio     KS
       2  bad            -            -      -      -
       3  bad            -            -      -  0.500
       4 warn            -            -      -      -
      63 warn            -            -      -      -
)");
  // Offsets count 65,536 bytes a block, 24 for the header and 8 an item: block 1, item 9 is at 24
  // + 8 * 8 = 88 = 0x58, and block 3, item 1 at 2 * 65,536 + 24 = 0x20018. Bad modules are listed
  // among the problems and warned ones among the notes.
  EXPECT_NE(result.out.find(R"(  problem  partial final block                      1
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
)"),
            std::string::npos)
      << result.out;
  // The 4 notes are the wave-form item, the undefined code and the two warned modules. Each
  // flagged module counts singly, so the two bad ones add 2 to the problems.
  EXPECT_TRUE(result.out.starts_with(SAMPLE_DIR "/run.dat: DAMAGED: 5 problems, 4 notes\n"));
  EXPECT_EQ(result.status, 2);
}

// Read whole and checked before the run is opened: with no run at all, and
// a page asked for that is never written.
TEST_F(Reference, UnusableReferenceEndsTheRunFirst) {
  dir_->write("empty.json", "");
  dir_->write("array.json", "[1, 2]");
  dir_->write("format2.json", R"({"format": 2, "program": "oxelcheck", "modules": []})");
  dir_->write("other.json", R"({"format": 1, "program": "other", "modules": []})");
  dir_->write("trailing.json", R"({"format": 1, "program": "oxelcheck", "modules": [],})");
  dir_->write("short.json", R"({"format": 1, "program": "oxelcheck", "modules": [
    {"module": 1, "adc": 0, "sync100": {"count": 0}, "spectrum": {"bins": [0, 0]}}]})");
  dir_->write("module64.json", R"({"format": 1, "program": "oxelcheck", "modules": [{"module": 64}]})");
  mkdir((dir_->path() + "/folder.json").c_str(), 0755);
  // A FIFO that no one writes: an open or a read of it waits for ever.
  mkfifo((dir_->path() + "/fifo.json").c_str(), 0644);
  // Reports wrong in one way each, of modules that are whole but for it.
  const std::string Head = R"({"format": 1, "program": "oxelcheck", "modules": [)";
  auto module = [](int number, const std::string &adc, const std::string &firstBins) {
    std::string bins = firstBins;
    for (std::size_t b = std::count(firstBins.begin(), firstBins.end(), ',') + 1; b < 256; ++b) bins += ", 0";
    return R"({"module": )" + std::to_string(number) + R"(, "adc": )" + adc +
           R"(, "sync100": {"count": 0}, "spectrum": {"bins": [)" + bins + "]}}";
  };
  dir_->write("no-modules.json", Head + "]}");
  dir_->write("twice.json", Head + module(5, "1", "1") + ", " + module(5, "1", "1") + "]}");
  dir_->write("key-twice.json", R"({"format": 1, "program": "oxelcheck", "format": 1, "modules": [)" + module(5, "1", "1") + "]}");
  std::string twiceInModule = module(5, "1", "1");
  twiceInModule.insert(twiceInModule.find(R"("sync100")"), R"("adc": 2, )");
  dir_->write("key-twice-in-module.json", Head + twiceInModule + "]}");
  // Two bins of 2^63 add up to 2^64: 0 in 64 bits, the ADC count given.
  dir_->write("bins-overflow.json", Head + module(5, "0", "9223372036854775808, 9223372036854775808") + "]}");
  std::string bins257 = module(5, "1", "1");
  bins257.insert(bins257.find("]}}"), ", 0");
  dir_->write("bins-257.json", Head + bins257 + "]}");
  std::string all;
  for (int m = 0; m < 64; ++m) all += module(m, "1", "1") + ", ";
  dir_->write("modules-65.json", Head + all + module(0, "1", "1") + "]}");
  // Past the size of any report: refused by its size, before it is read.
  truncate(dir_->write("huge.json", "{").c_str(), std::int64_t{17} << 20);
  struct Case {
    const char *reference;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"missing.json", "oxelcheck: missing.json: No such file or directory\n", 16},
      {"folder.json", "oxelcheck: folder.json: Is a directory\n", 16},
      {"empty.json", "oxelcheck: empty.json: not JSON: not a JSON value at byte 0\n", 1},
      {"good.dat", "oxelcheck: good.dat: not JSON: not a JSON value at byte 0\n", 1},
      {"trailing.json", "oxelcheck: trailing.json: not JSON: a member's name is a string at byte 52\n", 1},
      {"array.json", "oxelcheck: array.json: not an oxelcheck --json report: no \"program\": \"oxelcheck\"\n", 1},
      {"other.json", "oxelcheck: other.json: not an oxelcheck --json report: no \"program\": \"oxelcheck\"\n", 1},
      {"format2.json", "oxelcheck: format2.json: a report of format 2, where this program reads format 1\n", 1},
      {"short.json", "oxelcheck: short.json: not an oxelcheck --json report: a spectrum is not 256 bins\n", 1},
      {"module64.json", "oxelcheck: module64.json: not an oxelcheck --json report: a module number past 63\n", 1},
      {"fifo.json", "oxelcheck: fifo.json: not a regular file: a reference is a report in a file\n", 1},
      {"/dev/null", "oxelcheck: /dev/null: not a regular file: a reference is a report in a file\n", 1},
      {"huge.json", "oxelcheck: huge.json: not an oxelcheck --json report: larger than a report of 64 modules\n", 1},
      {"no-modules.json", "oxelcheck: no-modules.json: not an oxelcheck --json report: no module: nothing to compare a run with\n", 1},
      {"twice.json", "oxelcheck: twice.json: not an oxelcheck --json report: a module twice\n", 1},
      {"modules-65.json", "oxelcheck: modules-65.json: not an oxelcheck --json report: more modules than a run has\n", 1},
      {"key-twice.json", "oxelcheck: key-twice.json: not JSON: a member's name twice in one object at byte 38\n", 1},
      {"key-twice-in-module.json",
       "oxelcheck: key-twice-in-module.json: not JSON: a member's name twice in one object at byte 74\n", 1},
      {"bins-overflow.json",
       "oxelcheck: bins-overflow.json: not an oxelcheck --json report: a module's spectrum adds up past 2^64 - 1\n", 1},
      {"bins-257.json", "oxelcheck: bins-257.json: not an oxelcheck --json report: a spectrum is not 256 bins\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reference);
    const ProgramResult result =
        check({"--html=page.html", std::string("--reference=") + c.reference, "-f", "no-such-run.dat"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    struct stat page;
    EXPECT_NE(stat((dir_->path() + "/page.html").c_str(), &page), 0);
  }
}

TEST(ReferenceOptions, MalformedValuesGetTheirReason) {
  const std::string Usage = longOptionUsage();
  const std::string Every = "the interval is a decimal number of seconds from 0.2 to 3600\n";
  const std::string Tick = "the tick is a whole number of nanoseconds from 1 to 1,000,000,000\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--check", "--every=0.1"}, "oxelcheck: --every=0.1: the interval is at least 0.2 seconds\n"},
      {{"--check", "--every=0.19999"}, "oxelcheck: --every=0.19999: the interval is at least 0.2 seconds\n"},
      {{"--check", "--every=3600.5"}, "oxelcheck: --every=3600.5: the interval is at most 3600 seconds (an hour)\n"},
      {{"--check", "--every=0"}, "oxelcheck: --every=0: the interval is at least 0.2 seconds\n"},
      {{"--check", "--every=-1"}, "oxelcheck: --every=-1: " + Every},
      {{"--check", "--every=1e1"}, "oxelcheck: --every=1e1: " + Every},
      {{"--check", "--every=.5"}, "oxelcheck: --every=.5: " + Every},
      {{"--check", "--every=5."}, "oxelcheck: --every=5.: " + Every},
      {{"--check", "--every=inf"}, "oxelcheck: --every=inf: " + Every},
      {{"--check", "--every="}, "oxelcheck: --every=: " + Every},
      {{"--check", "--every", "x"}, "oxelcheck: --every x: " + Every},
      {{"--check", "--every"}, "oxelcheck: --every: needs a value\n"},
      {{"--check", "--tick=0"}, "oxelcheck: --tick=0: " + Tick},
      {{"--check", "--tick=2.5"}, "oxelcheck: --tick=2.5: " + Tick},
      {{"--check", "--tick=1000000001"}, "oxelcheck: --tick=1000000001: " + Tick},
      {{"--check", "--tick"}, "oxelcheck: --tick: needs a value\n"},
      {{"--check", "--reference="}, "oxelcheck: --reference=: the reference needs a file name\n"},
      {{"--check", "--reference"}, "oxelcheck: --reference: needs a value\n"},
      {{"--every=1"}, "oxelcheck: --every: only with --check\n"},
      {{"--tick=10"}, "oxelcheck: --tick: only with --check\n"},
      {{"--reference=good.json"}, "oxelcheck: --reference: only with --check\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    const ProgramResult result = runProgram({.args = c.args});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err + Usage);
    EXPECT_EQ(result.status, 1);
  }
}

TEST(JsonReader, TakesTheGrammarAndNothingPastIt) {
  struct Case {
    const char *text;
    const char *error;  // nullptr: read
    std::size_t at;
  };
  const Case cases[] = {
      {R"({"a": [1, -2.5e3, true, false, null, "x\u00e9\ud83d\ude00"]})", nullptr, 60},
      {" 18446744073709551615 ", nullptr, 22},
      {"", "not a JSON value", 0},
      {"{} {}", "more after the document", 3},
      {"[1,]", "not a JSON value", 3},
      {"{\"a\" 1}", "a ':' after a member's name", 5},
      {"{1: 2}", "a member's name is a string", 1},
      {"[1 2]", "a ',' or ']' after an element", 3},
      {"01", "more after the document", 1},
      {"1.", "a number's fraction has digits", 2},
      {"1e", "a number's exponent has digits", 2},
      {"-", "not a JSON value", 1},
      {"NaN", "not a JSON value", 0},
      {"1e999", "a number too large", 5},
      {"\"a", "a string that does not end", 2},
      {"\"a\tb\"", "a control character in a string", 2},
      {R"("\x")", "an unknown escape in a string", 3},
      {R"("\u12")", "a \\u escape has four hex digits", 5},
      {R"("\udc00")", "a lone low surrogate in a string", 7},
      {R"("\ud800x")", "a lone high surrogate in a string", 7},
      {"tru", "not a JSON value", 0},
      // A name twice, however it is written, is at the second.
      {R"({"a": 1, "b": {"a": 2}, "a": 3})", "a member's name twice in one object", 24},
      {R"({"ab": 1, "a\u0062": 2})", "a member's name twice in one object", 10},
      {R"([{"a": 1}, {"a": 2}])", nullptr, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    JsonValue v;
    std::size_t at = 0;
    const char *error = readJson(c.text, v, at);
    EXPECT_STREQ(error, c.error);
    EXPECT_EQ(at, c.at);
    // Read with a shape that keeps nothing past the top, every value below
    // it is dropped, and read as strictly: the same fault at the same byte,
    // but for a name twice, looked for only in an object kept.
    static constexpr JsonShape Nothing{};
    EXPECT_STREQ(readJson(c.text, v, at, &Nothing), c.error) << "shaped";
    EXPECT_EQ(at, c.at) << "shaped";
    const std::string inArray = std::string("[") + c.text + "]";
    std::size_t kept = 0, dropped = 0;
    const char *keptError = readJson(inArray, v, kept);
    const char *droppedError = readJson(inArray, v, dropped, &Nothing);
    if (keptError != nullptr && std::string_view(keptError) == "a member's name twice in one object") continue;
    EXPECT_STREQ(droppedError, keptError) << "in an array, dropped";
    EXPECT_EQ(dropped, kept) << "in an array, dropped";
  }
  JsonValue v;
  std::size_t at = 0;
  ASSERT_EQ(readJson(R"({"a": [1, "x\u00e9\ud83d\ude00"], "big": 18446744073709551615, "half": 0.5})", v, at), nullptr);
  EXPECT_EQ(v.member("a")->elements[1].text, "x\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v.member("big")->whole);
  EXPECT_EQ(v.member("big")->integer, UINT64_MAX);
  EXPECT_FALSE(v.member("half")->whole);
  EXPECT_EQ(v.member("half")->number, 0.5);
  EXPECT_EQ(v.member("none"), nullptr);
  // Nested past the limit: refused, not a stack overflow.
  const std::string deep(JsonMaxDepth + 1, '['), closed = std::string(JsonMaxDepth, '[') + std::string(JsonMaxDepth, ']');
  EXPECT_STREQ(readJson(deep, v, at), "nested too deep");
  EXPECT_EQ(readJson(closed, v, at), nullptr);
}

/// The peak resident memory in KiB of the program run with `args`, its
/// output dropped: measured by a child of this process that runs it and
/// asks for its own children's usage, so that no other child counts.
long peakMemoryOf(const std::vector<std::string> &args, const std::string &workDir) {
  std::vector<std::string> all{"oxelcheck"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t measurer = fork();
  if (measurer == 0) {
    // Only what is safe after a fork of a process with threads, until the exec.
    const pid_t program = fork();
    if (program == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (chdir(workDir.c_str()) != 0) _exit(126);
      execv(OXELCHECK_PATH, argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(program, &status, 0);
    struct rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    const long peak = WIFEXITED(status) ? usage.ru_maxrss : -1;
    (void)!write(pipeFds[1], &peak, sizeof peak);
    _exit(0);
  }
  close(pipeFds[1]);
  long peak = -1;
  if (read(pipeFds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(pipeFds[0]);
  waitpid(measurer, nullptr, 0);
  return peak;
}

// A reference is held as the modules it names, whatever else its text holds:
// 7 MB of a plain array of zeros took 650 MB when every value was kept.
TEST(ReferenceMemory, FollowsTheModulesNotTheText) {
  TempDir dir;
  std::string zeros = "[0";
  zeros.reserve(7u << 20);
  while (zeros.size() < (7u << 20)) zeros += ",0";
  zeros += "]";
  dir.write("zeros.json", zeros);
  std::string report = R"({"format": 1, "program": "oxelcheck", "modules": [)";
  report += R"({"module": 5, "adc": 0, "sync100": {"count": 0}, "spectrum": {"bins": [0)";
  for (int b = 1; b < 256; ++b) report += ", 0";
  report += R"(]}, "channel_items": )" + zeros + "}], \"findings\": " + zeros + "}";
  dir.write("padded.json", report);
  dir.write("run.dat", "");
  // The program's own memory (under the sanitizers, hundreds of MiB of
  // theirs), by the same check against the report unpadded.
  dir.write("plain.json", report.substr(0, report.find(R"(, "channel_items")")) + "}]}");
  const long own = peakMemoryOf({"--check", "--reference=plain.json", "-f", "run.dat"}, dir.path());
  ASSERT_GT(own, 0);
  struct Case {
    const char *reference;
    int status;
  } const cases[] = {{"plain.json", 2}, {"zeros.json", 1}, {"padded.json", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reference);
    const ProgramResult result =
        runProgram({.args = {"--check", std::string("--reference=") + c.reference, "-f", "run.dat"}, .workDir = dir.path()});
    EXPECT_EQ(result.status, c.status) << result.err;
    // Past the program's own, the text read whole (7 or 14 MiB); not a
    // structure for every value (94 bytes each).
    const long peak = peakMemoryOf({"--check", std::string("--reference=") + c.reference, "-f", "run.dat"}, dir.path());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak - own, 48 * 1024) << peak << " KiB, " << own << " KiB of the program's own";
  }
}

// Read with a shape, a document keeps only what it names: the rest is
// checked as JSON and dropped, so that memory follows what is kept.
TEST(JsonReader, KeepsWhatItsShapeNamesAndChecksTheRest) {
  static constexpr JsonShapeMember InnerMembers[] = {{"n", nullptr}};
  static constexpr JsonShape Inner{InnerMembers, 1};
  static constexpr JsonShape List{nullptr, 0, &Inner, 2};
  static constexpr JsonShapeMember TopMembers[] = {{"list", &List}, {"word", nullptr}, {"flat", nullptr}};
  static constexpr JsonShape Top{TopMembers, 3};
  JsonValue v;
  std::size_t at = 0;
  ASSERT_EQ(readJson(R"({"skip": [1, {"x": "y"}], "list": [{"n": 1, "m": 2}, {"n": 3}, {"n": 4}],
                        "word": "w", "flat": [1, 2]})",
                     v, at, &Top),
            nullptr);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.member("skip"), nullptr);
  const JsonValue *list = v.member("list");
  ASSERT_EQ(list->elements.size(), 2u);
  EXPECT_TRUE(list->cut);
  EXPECT_EQ(list->elements[1].member("n")->integer, 3u);
  EXPECT_EQ(list->elements[0].member("m"), nullptr);
  EXPECT_EQ(v.member("word")->text, "w");
  // A container where a plain value is named: its type, none of its elements.
  EXPECT_EQ(v.member("flat")->type, JsonValue::Type::Array);
  EXPECT_TRUE(v.member("flat")->elements.empty());
  EXPECT_TRUE(v.member("flat")->cut);
  // What is dropped is still read as strictly as what is kept.
  EXPECT_STREQ(readJson(R"({"skip": [1, {"x": "\q"}], "word": "w"})", v, at, &Top), "an unknown escape in a string");
  EXPECT_EQ(at, 22u);
  EXPECT_STREQ(readJson(R"({"skip": [1, 1e999]})", v, at, &Top), "a number too large");
  EXPECT_STREQ(readJson(R"({"word": 1, "skip": 2, "word": 3})", v, at, &Top), "a member's name twice in one object");
}

}  // namespace
