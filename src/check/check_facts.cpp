/*
 * Names the information codes and totals a check's problems, which decide the verdict, and its
 * notes.
 */
#include "check/check_facts.h"

// Codes past 6, left out here, are nullptr too: undefinedInfo counts a code as undefined by that.
static const char *const CodeNames[InfoCodeCount] = {nullptr, nullptr, "PAUSE", "RESUME", "SYNC100", "WR High", "Disc"};
static const char *const CodeKeys[InfoCodeCount] = {nullptr, nullptr, "pause", "resume", "sync100", "wr_high", "disc"};

const char *infoCodeName(std::size_t code) { return code < InfoCodeCount ? CodeNames[code] : nullptr; }

const char *infoCodeKey(std::size_t code) { return code < InfoCodeCount ? CodeKeys[code] : nullptr; }

std::uint64_t problemCount(const CheckFacts &facts) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < FindingKindCount; ++k)
    if (isProblem(static_cast<FindingKind>(k))) n += facts.findings[k].count;
  // The storage adds one at most, even where both its adler32 and its crc32c disagree.
  return n + facts.reference.bad + (storageDiffers(facts) ? 1 : 0);
}

std::uint64_t noteCount(const CheckFacts &facts) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < FindingKindCount; ++k)
    if (!isProblem(static_cast<FindingKind>(k))) n += facts.findings[k].count;
  return n + facts.reference.warn;
}

