// The check watched while it runs (--every): JSON Lines whose last line is
// the plain --json document but for "live" and "as_of", and pages that say
// what they cover, the final one the plain page but for those lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "first_difference.h"
#include "report/json_reader.h"
#include "run_program.h"

namespace {

/// Whether two JSON values are the same, members in the same order.
bool same(const JsonValue &a, const JsonValue &b) {
  if (a.type != b.type || a.boolean != b.boolean || a.text != b.text || a.whole != b.whole || a.integer != b.integer ||
      (a.number != b.number) || a.elements.size() != b.elements.size() || a.members.size() != b.members.size())
    return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i)
    if (!same(a.elements[i], b.elements[i])) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second)) return false;
  return true;
}

/// The lines of `text`, each without its newline.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"run", dir.path() + "/run.dat", "20", "7", "stops"}})
                  .status,
              0);
  }
  ProgramResult check(std::vector<std::string> args) {
    args.insert(args.begin(), "--check");
    args.insert(args.end(), {"-f", "run.dat"});
    return runProgram({.args = args, .workDir = dir.path()});
  }
  TempDir dir;
};

TEST_F(Live, LastJsonLineIsThePlainDocumentStamped) {
  // The run as its own reference: flagged, and every module good.
  ASSERT_EQ(runProgram({.args = {"--check", "--json", "-f", "run.dat"}, .workDir = dir.path(), .stdoutFile = dir.path() + "/run.json"}).status, 0);
  for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--reference=run.json", "--threads=3"}}) {
    SCOPED_TRACE(commandLine(extra));
    std::vector<std::string> args = extra;
    args.push_back("--json");
    const ProgramResult whole = check(args);
    args.push_back("--every=0.2");
    const ProgramResult watched = check(args);
    EXPECT_EQ(watched.status, whole.status);
    EXPECT_EQ(watched.err, "");
    const std::vector<std::string> got = lines(watched.out);
    ASSERT_FALSE(got.empty());
    JsonValue last, expected;
    std::size_t at = 0;
    ASSERT_EQ(readJson(got.back(), last, at), nullptr) << got.back().substr(0, 200);
    ASSERT_EQ(readJson(whole.out, expected, at), nullptr);
    // "live": false and "as_of" just after "version", then the plain document's members.
    ASSERT_GE(last.members.size(), 5u);
    EXPECT_EQ(last.members[3].first, "live");
    EXPECT_EQ(last.members[3].second.type, JsonValue::Type::Boolean);
    EXPECT_FALSE(last.members[3].second.boolean);
    EXPECT_EQ(last.members[4].first, "as_of");
    EXPECT_EQ(last.members[4].second.text.size(), std::string("2026-12-19T01:02:03Z").size());
    EXPECT_EQ(last.members[4].second.text.back(), 'Z');
    last.members.erase(last.members.begin() + 3, last.members.begin() + 5);
    EXPECT_TRUE(same(last, expected));
    // Every line before it is a live snapshot.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      JsonValue line;
      ASSERT_EQ(readJson(got[i], line, at), nullptr);
      EXPECT_TRUE(line.member("live")->boolean);
    }
  }
}

TEST_F(Live, FinalPageIsThePlainPageWithWhatItCovers) {
  ASSERT_EQ(check({"--html=plain.html"}).status, 0);
  ASSERT_EQ(check({"--every=0.2", "--html=watched.html"}).status, 0);
  std::string plain = fileBytes(dir.path() + "/plain.html");
  const std::string watched = fileBytes(dir.path() + "/watched.html");
  const std::string head = "<meta charset=\"utf-8\">\n";
  plain.insert(plain.find(head) + head.size(),
               "<meta name=\"oxelcheck-blocks\" content=\"20\">\n<meta name=\"oxelcheck-live\" content=\"no\">\n");
  plain.insert(plain.find("<main>\n") + 7,
               "<p class=\"live\" id=\"live\">Final: the run ended at the end of the file, 20 blocks, 1501 s of run time "
               "(a SYNC100 step taken as 10 ns)</p>\n");
  EXPECT_TRUE(watched == plain) << firstDifference(watched, plain);
}

}  // namespace
