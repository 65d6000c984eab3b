// The check's page, as its markup stands: the SYNC100 chart draws each block
// of a short run and rings the block where time went back, only the modules
// whose time deviates are drawn, the rate chart marks the blocks of
// problems, the page shows the earliest place first, a UTF-8 name is kept
// whole, an empty range is "none", and the rate axis ticks at round values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "block_builder.h"
#include "report/page/svg.h"
#include "report/report_html.h"
#include "report/report_live.h"
#include "report/report_sink.h"
#include "run_program.h"

namespace {

/// The page of `bytes` checked as `name` with `extra` options.
std::string pageOf(const std::string &bytes, const std::string &name = "run.dat", std::vector<std::string> extra = {}) {
  TempDir dir;
  dir.write(name, bytes);
  std::vector<std::string> args = {"--check", "--html=page.html"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-f", name});
  const ProgramResult result = runProgram({.args = args, .workDir = dir.path()});
  EXPECT_EQ(result.err, "");
  return fileBytes(dir.path() + "/page.html");
}

/// The first match of `pattern` in `text`, group 1; "" if none.
std::string match(const std::string &text, const std::string &pattern) {
  std::smatch found;
  return std::regex_search(text, found, std::regex(pattern)) ? found[1].str() : "";
}

/// `blocks` blocks, each with one SYNC100 of module 1, its time rising by
/// one a block but at block `back`, where it goes back.
std::string risingTime(int blocks, int back) {
  std::string bytes;
  for (int b = 1; b <= blocks; ++b)
    bytes += blockBytes({{}, {}, {{infoWord(1, 4, static_cast<std::uint32_t>(b == back ? 1 : 10 + b)), 0}}});
  return bytes;
}

// The chart's plot area: its left edge and width, as the page draws it.
constexpr double PlotLeft = 64, PlotWidth = 420;

TEST(ReportPage, Sync100ChartDrawsEachBlockOfAShortRun) {
  const std::string page = pageOf(risingTime(6, 4));
  const std::string line = match(page, "<path fill=\"none\" stroke=\"#46327e\" stroke-width=\"1.5\" d=\"([^\"]*)\"");
  ASSERT_FALSE(line.empty()) << page;
  EXPECT_EQ(std::count(line.begin(), line.end(), 'L') + 1, 6) << line;
  // The first point is in the middle of block 1, a sixth of the width.
  EXPECT_EQ(line.substr(0, line.find(' ')), "M" + std::to_string(std::lround(PlotLeft + PlotWidth * 0.5 / 6)));
}

TEST(ReportPage, RingsSitOnTheBlockWhereTimeWentBack) {
  for (const int blocks : {40, 1000}) {
    SCOPED_TRACE(blocks);
    const int back = 15;
    const std::string page = pageOf(risingTime(blocks, back));
    const std::string rings = match(page, "class=\"went-back\"[^>]* d=\"M(-?[0-9]+) ");
    ASSERT_FALSE(rings.empty()) << "no ring";
    // The ring's centre is 5 pixels right of where its path starts.
    const long centre = std::stol(rings) + 5;
    EXPECT_EQ(centre, std::lround(PlotLeft + PlotWidth * (back - 1 + 0.5) / blocks));
  }
}

/// All of `pattern`'s matches in `text`, group 1 of each, joined by spaces.
std::string matches(const std::string &text, const std::string &pattern) {
  std::string all;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    if (!all.empty()) all += ' ';
    all += (*it)[1].str();
  }
  return all;
}

TEST(ReportPage, OnlyTheSync100LinesThatDeviateAreDrawn) {
  // Eight blocks, each with a SYNC100 of modules 1, 2 and 3, time rising by
  // 100 a block, but as each case has it.
  struct Case {
    const char *name;
    std::uint32_t (*time)(int block, std::uint32_t module);  // 0: no SYNC100 there
    const char *drawn, *straight;
  };
  const Case cases[] = {
      {"all in step", [](int b, std::uint32_t m) { return 100u * b + m; }, "",
       "Modules 1-3 (3 of 3): SYNC100 time in step with the others, never back, no gap."},
      {"module 2 went back", [](int b, std::uint32_t m) { return m == 2 && b == 5 ? 1u : 100u * b + m; }, "2",
       "Modules 1, 3 (2 of 3): SYNC100 time in step with the others, never back, no gap."},
      {"module 3 has a gap", [](int b, std::uint32_t m) { return m == 3 && (b == 4 || b == 5) ? 0u : 100u * b + m; },
       "3", "Modules 1, 2 (2 of 3): SYNC100 time in step with the others, never back, no gap."},
      {"module 1 jumps ahead", [](int b, std::uint32_t m) { return 100u * b + m + (m == 1 && b >= 5 ? 10000u : 0u); },
       "1", "Modules 2, 3 (2 of 3): SYNC100 time in step with the others, never back, no gap."},
      {"a gap in every module", [](int b, std::uint32_t m) { return b == 4 ? 0u : 100u * b + m; }, "1 2 3", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (int b = 1; b <= 8; ++b) {
      std::vector<DataItem> items;
      for (std::uint32_t m = 1; m <= 3; ++m)
        if (const std::uint32_t t = c.time(b, m); t != 0) items.push_back({infoWord(m, 4, 0), t});
      bytes += blockBytes({{}, {}, items});
    }
    const std::string page = pageOf(bytes);
    EXPECT_EQ(matches(page, "<svg class=\"sync\" data-module=\"([0-9]+)\""), c.drawn);
    EXPECT_EQ(match(page, "<p class=\"straight\">([^<]*)</p>"), c.straight);
  }
}

TEST(ReportPage, RateChartMarksTheBlocksOfProblems) {
  // Eight blocks of one ADC item each but as each case has it; the marks
  // sit in the middle of their block, 900 pixels for the eight, from x = 64.
  const DataItem adc{adcWord(0, 1, 0, 0, 9), 0};
  const BlockContent plain{{}, {}, {adc}};
  const struct {
    const char *name;
    int badItem, negativeLength, waveForm;  // 0: none
    bool partial;
    const char *marks;  // the d of the marks' path, "" for none
  } cases[] = {
      {"sound", 0, 0, 0, false, ""},
      {"a bad item and a negative length", 3, 6, 0, false, "M345 12V172M683 12V172"},
      {"a note is no problem", 0, 0, 2, false, ""},
      {"a partial final block, at the right edge", 0, 0, 0, true, "M964 12V172"},
      {"two problems in one block, one mark", 8, 8, 0, false, "M908 12V172"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (int b = 1; b <= 8; ++b) {
      BlockContent block = plain;
      if (b == c.badItem) block.items.push_back({0x12345678, 0x9abcdef0});
      if (b == c.waveForm) block.items.push_back({0x40000000, 0});
      if (b == c.negativeLength) block.dataLength = b == c.badItem ? 12 : -8;
      bytes += blockBytes(block);
    }
    if (c.partial) bytes += std::string(100, '\0');
    const std::string page = pageOf(bytes);
    EXPECT_EQ(match(page, "<path class=\"damaged\"[^>]* d=\"([^\"]*)\""), c.marks);
  }
}

TEST(ReportPage, TheFirstPlaceShownIsTheEarliestOfAll) {
  // The findings list problems first; the way to the first place takes the
  // earliest in the file, whatever its kind.
  const DataItem adc{adcWord(0, 1, 0, 0, 9), 0}, bad{0x12345678, 0x9abcdef0};
  const struct {
    const char *name;
    std::string bytes;
    const char *line;
  } cases[] = {
      {"a bad item before a negative length", blockBytes({}) + blockBytes({{}, {}, {adc, adc, adc, bad}}) + blockBytes({{}, -8, {}}),
       "To see the first place (item 4 of block 2): <code>oxelcheck --blocks 2 -f run.dat | sed -n 25p</code>"},
      {"a note before a problem", blockBytes({{}, {}, {{infoWord(1, 0, 0), 0}}}) + blockBytes({{}, {}, {bad}}),
       "To see the first place (item 1 of block 1): <code>oxelcheck --blocks 1 -f run.dat | sed -n 22p</code>"},
      {"a partial block alone", blockBytes({}) + std::string(100, '\0'),
       "To see the first place (the partial block at offset 0x10000): <code>xxd -s 0x10000 run.dat</code>"},
      {"none", blockBytes({}), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = pageOf(c.bytes);
    EXPECT_EQ(match(page, "<p class=\"first-place\">(.*)</p>"), c.line);
  }
}

TEST(ReportPage, AUtf8NameIsKeptWholeInTheCommands) {
  std::string bytes = blockBytes({{}, {}, {{0, 0}}});
  const std::string page = pageOf(bytes, "donn\xc3\xa9" "es.dat");
  EXPECT_NE(page.find("<code>oxelcheck --blocks 1 -f &#39;donn\xc3\xa9" "es.dat&#39; | sed -n 22p</code>"), std::string::npos)
      << match(page, "(<code>[^<]*</code>)");
  // And a name that HTML would read as markup is escaped after it is quoted.
  const std::string marked = pageOf(bytes, "a<b>&'c.dat");
  EXPECT_NE(marked.find("<code>oxelcheck --blocks 1 -f &#39;a&lt;b&gt;&amp;&#39;\\&#39;&#39;c.dat&#39; | sed -n 22p</code>"),
            std::string::npos)
      << match(marked, "(<code>[^<]*</code>)");
}

TEST(ReportPage, ANameIsEscapedForThePage) {
  // A quote and control characters: escaped, or replaced (U+FFFD) where a
  // page cannot hold them; in a command, quoted for the shell first.
  const std::string bad = blockBytes({{}, {}, {{0, 0}}});
  const struct {
    std::string name, shown, command;
  } cases[] = {
      {"q\"a.dat", "q&quot;a.dat", "&#39;q&quot;a.dat&#39;"},
      {"a\tb\x01.dat", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD.dat", "$&#39;a\\tb\\001.dat&#39;"},
      {"\x1b[31m\"x\".dat", "\xEF\xBF\xBD[31m&quot;x&quot;.dat", "$&#39;\\033[31m&quot;x&quot;.dat&#39;"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string page = pageOf(bad, c.name);
    EXPECT_NE(page.find("<title>oxelcheck: " + c.shown + "</title>"), std::string::npos) << match(page, "(<title>[^\n]*)");
    EXPECT_NE(page.find("<h1>" + c.shown + "</h1>"), std::string::npos) << match(page, "(<h1>[^\n]*)");
    EXPECT_NE(page.find("<code>oxelcheck --blocks 1 -f " + c.command + " | sed -n 22p</code>"), std::string::npos)
        << match(page, "(<code>[^<]*</code>)");
    for (const char control : {'\t', '\x01', '\x1b'}) EXPECT_EQ(page.find(control), std::string::npos);
  }
}

TEST(ReportPage, ARangeRowSaysWhichBlocksWereChecked) {
  std::string bytes;
  for (int b = 0; b < 4; ++b) bytes += blockBytes({});
  const struct {
    const char *option;
    const char *row;  // "" for none: no range was given
  } cases[] = {
      {"--blocks=2-3", "<tr><td>blocks checked</td><td class=\"n\">2 to 3</td><td></td></tr>\n"},
      {"--blocks=3-", "<tr><td>blocks checked</td><td class=\"n\">3 to 4</td><td></td></tr>\n"},
      {"--blocks=4", "<tr><td>blocks checked</td><td class=\"n\">4 to 4</td><td></td></tr>\n"},
      {"--blocks=1-", "<tr><td>blocks checked</td><td class=\"n\">1 to 4</td><td></td></tr>\n"},
      {"--threads=2", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option);
    const std::string page = pageOf(bytes, "run.dat", {c.option});
    const std::string row = match(page, "(<tr><td>blocks checked</td>[^\n]*\n)");
    EXPECT_EQ(row, c.row);
  }
}

TEST(ReportPage, ARangePastTheEndChecksNone) {
  const std::string page = pageOf(blockBytes({}), "run.dat", {"--blocks=9-"});
  EXPECT_NE(page.find("<tr><td>blocks checked</td><td class=\"n\">none</td>"), std::string::npos);
  EXPECT_EQ(page.find(" to 8</td>"), std::string::npos);
  EXPECT_NE(page.find("data-kind=\"no_block_checked\""), std::string::npos);
}

TEST(ReportPage, RateAxisTicksAtRoundValues) {
  // 5 items a block, then 8,170: ticks at 2,000, 4,000, 6,000 and 8,000.
  std::string bytes = blockBytes({{}, {}, std::vector<DataItem>(5, {adcWord(0, 1, 0, 0, 9), 0})}) +
                      blockBytes({{}, {}, std::vector<DataItem>(8170, {adcWord(0, 1, 0, 0, 9), 0})});
  const std::string page = pageOf(bytes);
  const std::size_t rate = page.find("<svg class=\"rate\"");
  ASSERT_NE(rate, std::string::npos);
  const std::string chart = page.substr(rate, page.find("</svg>", rate) - rate);
  std::vector<std::string> ticks;
  const std::regex tick("class=\"grid\"[^>]*/><text[^>]*text-anchor=\"end\">([0-9,]+)</text>");
  for (auto it = std::sregex_iterator(chart.begin(), chart.end(), tick); it != std::sregex_iterator(); ++it)
    ticks.push_back((*it)[1].str());
  EXPECT_EQ(ticks, (std::vector<std::string>{"2,000", "4,000", "6,000", "8,000"}));
}

// The count axis's labels beside its title are at most five characters,
// which clear it: in thousands or millions where one in full would not.
TEST(ReportPage, CountAxisLabelsClearTheTitle) {
  const std::string perSecond = "ADC items per second";
  const struct {
    double max;
    bool log;
    std::string title;
    int h;
    std::vector<std::string> labels;
  } cases[] = {
      {8170, false, perSecond, 120, {"2,000", "4,000", "6,000", "8,000"}},
      {9999, false, perSecond, 120, {"2,000", "4,000", "6,000", "8,000"}},
      {10000, false, perSecond, 120, {"2k", "4k", "6k", "8k", "10k"}},
      {230000, false, perSecond, 120, {"50k", "100k", "150k", "200k"}},
      {1600000, false, perSecond, 120, {"500k", "1M", "1.5M"}},
      {25000000, false, perSecond, 120, {"5M", "10M", "15M", "20M", "25M"}},
      {999, true, perSecond, 120, {"1", "10", "100"}},
      {2000000, true, perSecond, 120, {"1", "10", "100", "1k", "10k", "100k", "1M"}},
      // A short title in a tall chart: the wide labels at the top are clear of it, and kept in full.
      {20000, true, "items", 150, {"1", "10", "100", "1,000", "10,000"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max);
    StringSink out;
    html::yAxis(out, 900, c.h, c.max, c.log, c.title.c_str());
    std::vector<std::string> labels;
    const std::regex tick("class=\"grid\"[^>]*/><text[^>]*text-anchor=\"end\">([^<]+)</text>");
    for (auto it = std::sregex_iterator(out.text.begin(), out.text.end(), tick); it != std::sregex_iterator(); ++it)
      labels.push_back((*it)[1].str());
    EXPECT_EQ(labels, c.labels);
  }
}

/// The page of an oxelgen run of `blocks` blocks of seed 3 with `fault` ("" for none).
std::string pageOfGenerated(const std::string &fault, int blocks = 200) {
  TempDir dir;
  std::vector<std::string> args = {"run", "run.dat", std::to_string(blocks), "3"};
  if (!fault.empty()) args.push_back(fault);
  EXPECT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = args, .workDir = dir.path()}).status, 0);
  runProgram({.args = {"--check", "--html=page.html", "-f", "run.dat"}, .workDir = dir.path()});
  return fileBytes(dir.path() + "/page.html");
}

// The run over its time: each timeline finding marked on its module's row
// where it starts, a gain chart for a module whose gain changed and for no
// other, and a healthy run's map with no mark and every cell steady.
TEST(ReportPage, TheRunOverItsTimeMarksWhereItWentWrong) {
  const struct {
    const char *fault;
    std::string marks;  // the finding marks' titles
    std::string gains;  // the modules of the gain charts
  } cases[] = {
      {"", "", ""},
      {"stops", "module stopped, module 45, block 101", ""},
      {"gain", "gain changed, module 45, block 101", "45"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string page = pageOfGenerated(c.fault);
    const std::size_t map = page.find("<svg class=\"timeline\"");
    ASSERT_NE(map, std::string::npos);
    EXPECT_LT(page.find("<section id=\"findings\">"), map);
    std::string marks = matches(page, "<g class=\"finding\" data-kind=\"[a-z_]+\"><title>([^<]*), [0-9.]+ s into");
    EXPECT_EQ(marks, c.marks);
    EXPECT_EQ(matches(page, "<svg class=\"gain\" data-module=\"([0-9]+)\""), c.gains);
    // The shades drawn: none (black) where a module stopped, and never in a
    // healthy run, nor under 1/4 (a PAUSE may take a window's items below 0.8).
    const std::string shades = matches(page, "<path class=\"rate-([0-9])\"");
    EXPECT_EQ(shades.find('0') != std::string::npos, std::string(c.fault) == "stops") << shades;
    EXPECT_EQ(shades.find('1'), std::string::npos) << shades;
  }
}

// The stopped module's row is black from the window of its stop to the end.
TEST(ReportPage, AStoppedModulesRowIsBlackFromItsStop) {
  const std::string page = pageOfGenerated("stops");
  const std::string none = match(page, "<path class=\"rate-0\" fill=\"#1d2330\" d=\"(M[0-9]+ [0-9]+h[0-9]+)");
  ASSERT_FALSE(none.empty());
  // 200 blocks in windows of one block: block 101 starts half-way across
  // the 900 pixels, and the black goes on to the end: module 45's is the
  // first row, under the good-time strip.
  EXPECT_EQ(none, "M" + std::to_string(64 + 450) + " 26h450");
  // And its mark is where the black begins.
  EXPECT_EQ(match(page, "data-kind=\"module_stopped\"><title>[^<]*</title><path [^>]* d=\"M([0-9]+) "), "514");
}

// While live, any alarm raised keeps the badge from saying "sound"; the
// final page's verdict is the run's own.
TEST(ReportPage, TheLiveBadgeIsNotSoundWhileAnAlarmIsRaised) {
  const auto facts = std::make_unique<CheckFacts>();
  facts->path = "run.dat";
  Alarm alarm{AlarmKind::Stalled};
  std::snprintf(alarm.text, sizeof alarm.text, "the run has not grown for 30 s");
  const struct {
    const char *name;
    bool live;
    std::vector<Alarm> alarms;
    std::string badge;
  } cases[] = {
      {"live, no alarm", true, {}, "<p class=\"verdict sound\">sound: no problems, no notes</p>"},
      {"live, an alarm", true, {alarm}, "<p class=\"verdict alarm\">ALARM: no problems, no notes</p>"},
      {"final", false, {alarm}, "<p class=\"verdict sound\">sound: no problems, no notes</p>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LiveStamp stamp;
    stamp.live = c.live;
    stamp.alarms = c.alarms;
    StringSink out;
    writeHtmlReport(*facts, out, &stamp);
    EXPECT_EQ(match(out.text, "(<p class=\"verdict [^\n]*)\n"), c.badge);
  }
}

}  // namespace
