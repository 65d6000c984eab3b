// Figures that more than one report writer shows, derived from the check's
// facts once, beside them: the verdict's counts, the modules flagged against
// a reference as findings, the module-by-ASIC grid, the command that shows a
// place of a finding, and the steps of the shade scales.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check/check_facts.h"
#include "listing/listing.h"

// The modules flagged against a reference are findings as the others are:
// a bad module a problem, the last of them, a warned one a note, the last of
// them. Each place of theirs is a module alone.
struct FlagFindingInfo {
  Flag flag;
  const char *key;   // as FindingKindInfo::key
  const char *name;  // as FindingKindInfo::name
  bool problem;
};
inline constexpr FlagFindingInfo FlagFindings[] = {
    {Flag::Bad, "module_bad_against_reference", "module bad against reference", true},
    {Flag::Warn, "module_warn_against_reference", "module warn against reference", false},
};

// A module stands out whose ADC items are below 1/FarFromMedian of the
// modules' median, or above FarFromMedian times it.
inline constexpr std::uint64_t FarFromMedian = 2;

// One way a module can differ from the others, and the modules that do.
struct StandOut {
  std::string name;  // "no ADC item", "fewer ASICs than the median 4"
  bool modules[ModuleCount] = {};
  bool any() const;
};

struct ReportFigures {
  /// Derives the figures of `facts`, which must outlive them.
  explicit ReportFigures(const CheckFacts &facts);

  // The verdict: the problems and the notes over every kind of finding, the
  // modules flagged against a reference among them.
  std::uint64_t problems = 0, notes = 0;
  bool sound() const { return problems == 0; }

  /// The modules flagged `flag` against the reference; 0 without one.
  std::uint64_t flaggedCount(Flag flag) const;

  // Whether each module's SYNC100 time is out of step (syncOutOfStep).
  bool syncDeviates[ModuleCount] = {};

  // The modules that stand out, each way in the order the reports give
  // them: no ADC item, fewer ASICs than the median module, ADC items far
  // under or over the median, no SYNC100 item (every module, where none has one), SYNC100
  // out of step, a PAUSE without RESUME, bad and warn against the reference
  // (a module the reference has and the run lacks among the bad).
  std::vector<StandOut> standOut;

  // The module-by-ASIC grid: the ADC items of each ASIC of each module, the
  // most in any one cell, and how many modules have a column.
  std::uint64_t asicItems[ModuleCount][AsicCount] = {};
  std::uint64_t busiestAsic = 0;
  std::size_t presentModules = 0;

  // The run as a shell word a user can paste into the commands that show a
  // place. A pipe is read once: its places are seen in the file that was
  // piped in, RUN.
  std::string runWord;

  // The earliest place in the file of all the findings that a command can
  // show, and its kind; null and FindingKind::Count when there is none.
  const Place *firstPlace = nullptr;
  FindingKind firstKind = FindingKind::Count;

 private:
  void findStandOut(const CheckFacts &facts);
  const CheckFacts &facts_;
};

/// "sound" or "DAMAGED", the verdict's word.
inline const char *verdictWord(const ReportFigures &figures) { return figures.sound() ? "sound" : "DAMAGED"; }

/// The verdict, the text report's first and last line without its newline,
/// and the JSON document's member "verdict_line": "PATH: DAMAGED: 3 problems,
/// 2 notes", "PATH: sound: no problems, no notes" (the path quoted as the
/// text shows it).
std::string verdictLine(const CheckFacts &facts, const ReportFigures &figures);

/// The earliest place as the reports name it: "item 3 of block 2", "the
/// length word of block 4", "the partial block at offset 0x10000"; "" when
/// there is none.
std::string firstPlaceName(const ReportFigures &figures);

/// The command that shows place `p` of a finding of `kind` in the run:
/// the bytes of a partial block (xxd), or the one line of the listing that
/// holds it. Not for FindingKind::NoBlockChecked, which has no place to see.
std::string seeItCommand(const CheckFacts &facts, const ReportFigures &figures, FindingKind kind, const Place &p);

/// Whether each module's SYNC100 time is out of step, as the page draws it
/// and the text report names it: it went back, it has a gap, or it strays
/// from the other modules' line (report_figures.cpp says how far).
void syncOutOfStep(const CheckFacts &facts, bool (&outOfStep)[ModuleCount]);

/// The step of `n` on a scale of `steps` from nothing to `busiest`, for the
/// terminal's characters: 0 only for nothing, steps - 1 at the busiest.
inline std::size_t rampStep(double n, double busiest, std::size_t steps) {
  if (n <= 0 || busiest <= 0) return 0;
  const std::size_t step = 1 + static_cast<std::size_t>((n / busiest) * static_cast<double>(steps - 1) - 1e-9);
  return std::min(step, steps - 1);
}

/// The step of `n` among `colours` from few to `busiest`, for the page's
/// colours: in [0, colours), the busiest in the last; 0 has its own mark.
/// Inline: the occupancy maps take it for every channel of every module.
inline std::size_t colourStep(std::uint64_t n, std::uint64_t busiest, std::size_t colours) {
  return std::min(colours - 1, static_cast<std::size_t>(static_cast<double>(n) * static_cast<double>(colours) /
                                                        static_cast<double>(busiest + 1)));
}

// In the listing of one block alone (--blocks N), the line of its length
// word, and that of item 1; item N is on line FirstItemLine + N - 1:
// "reading from", "buffer len", ">", the dump lines, "data length" (the
// length word), "Block received length", then the items.
static_assert(DumpWords % DumpWordsPerLine == 0, "the dump is whole lines");
inline constexpr int DumpLines = static_cast<int>(DumpWords / DumpWordsPerLine);
inline constexpr int LinesBeforeDump = 3;
inline constexpr int LengthWordLine = LinesBeforeDump + DumpLines + 1;
inline constexpr int FirstItemLine = LengthWordLine + 2;

/// The line of the listing of `place`'s block alone that shows it: its item,
/// or the length word for a finding about the block. A newline in the path
/// makes the "reading from" line two.
int listingLine(const CheckFacts &facts, const Place &place);
