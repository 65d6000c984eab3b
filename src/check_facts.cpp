/*
 * Turns information codes and finding kinds into fixed strings, and totals the findings of a
 * filled CheckFacts. Each code or kind has a display name and a separate key for scripts, so a
 * name can be reworded without changing the key. The two totals split the kinds by isProblem, so
 * each finding is counted in exactly one of them.
 */
#include "check_facts.h"

// Indexed by code: 0 and 1 are undefined, and entries 7 to 15 have no initializer and so are
// nullptr too.
static const char *const CodeNames[InfoCodeCount] = {nullptr, nullptr, "PAUSE", "RESUME", "SYNC100", "WR High", "Disc"};
static const char *const CodeKeys[InfoCodeCount] = {nullptr, nullptr, "pause", "resume", "sync100", "wr_high", "disc"};

const char *infoCodeName(std::size_t code) { return code < InfoCodeCount ? CodeNames[code] : nullptr; }

const char *infoCodeKey(std::size_t code) { return code < InfoCodeCount ? CodeKeys[code] : nullptr; }

const char *findingName(FindingKind kind) {
  switch (kind) {
    case FindingKind::NegativeLength: return "negative length word";
    case FindingKind::LengthPastCapacity: return "length word past the block";
    case FindingKind::LengthNotWholeItems: return "length not whole items";
    case FindingKind::BadItem: return "bad item";
    case FindingKind::PartialBlock: return "partial final block";
    case FindingKind::WaveForm: return "wave-form item";
    case FindingKind::UndefinedCode: return "undefined information code";
    case FindingKind::SyncBack: return "SYNC100 time went back";
    case FindingKind::PauseWithoutResume: return "PAUSE without RESUME";
  }
  // Reached only by a value outside the enumerators, such as 9; the result is never nullptr.
  return "";
}

const char *findingKey(FindingKind kind) {
  switch (kind) {
    case FindingKind::NegativeLength: return "negative_length";
    case FindingKind::LengthPastCapacity: return "length_past_block";
    case FindingKind::LengthNotWholeItems: return "length_not_whole_items";
    case FindingKind::BadItem: return "bad_item";
    case FindingKind::PartialBlock: return "partial_block";
    case FindingKind::WaveForm: return "wave_form_item";
    case FindingKind::UndefinedCode: return "undefined_code";
    case FindingKind::SyncBack: return "sync100_went_back";
    case FindingKind::PauseWithoutResume: return "pause_without_resume";
  }
  return "";
}

std::uint64_t problemCount(const CheckFacts &facts) {
  std::uint64_t n = 0;
  // The cast needs the enumerators to run from 0 to FindingKindCount - 1 without gaps. Adding
  // count, not kept, means 1500 bad items add 1500 although only 1000 places are stored.
  for (std::size_t k = 0; k < FindingKindCount; ++k)
    if (isProblem(static_cast<FindingKind>(k))) n += facts.findings[k].count;
  return n;
}

std::uint64_t noteCount(const CheckFacts &facts) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < FindingKindCount; ++k)
    if (!isProblem(static_cast<FindingKind>(k))) n += facts.findings[k].count;
  return n;
}
