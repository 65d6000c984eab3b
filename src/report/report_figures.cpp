#include "report/report_figures.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "format/number_format.h"
#include "report/report_format.h"
#include "report/report_sink.h"

ReportFigures::ReportFigures(const CheckFacts &f) : facts_(f) {
  problems = problemCount(f);
  notes = noteCount(f);
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (f.modulePresent[m]) ++presentModules;
    for (std::size_t a = 0; a < AsicCount; ++a) {
      // Summed in a local: into the member, each add would be stored, since it might alias the facts.
      std::uint64_t items = 0;
      for (std::uint64_t n : f.modules[m].channelItems[a]) items += n;
      asicItems[m][a] = items;
      busiestAsic = std::max(busiestAsic, items);
    }
  }
  if (f.sizeKnown)
    shellWord(f.path, runWord);
  else
    runWord = "RUN";
  syncOutOfStep(f, syncDeviates);
  findStandOut(f);
  // The earliest in the file of every kind's first place; of two at one
  // offset, the kind listed first.
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.kept == 0 || k.kind == FindingKind::NoBlockChecked) continue;
    if (firstPlace != nullptr && firstPlace->offset <= found.places[0].offset) continue;
    firstPlace = &found.places[0];
    firstKind = k.kind;
  }
}

bool StandOut::any() const { return std::find(modules, modules + ModuleCount, true) != modules + ModuleCount; }

/// The lower median of `values`, reordered; 0 if empty.
static std::uint64_t lowerMedian(std::vector<std::uint64_t> &values) {
  if (values.empty()) return 0;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

void ReportFigures::findStandOut(const CheckFacts &f) {
  std::vector<std::uint64_t> adc, asics;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m] || f.modules[m].adc == 0) continue;
    adc.push_back(f.modules[m].adc);
    asics.push_back(f.modules[m].asics);
  }
  const std::uint64_t adcMedian = lowerMedian(adc), asicMedian = lowerMedian(asics);
  char fewer[48], under[48], over[48];
  std::snprintf(fewer, sizeof fewer, "fewer ASICs than the median %" PRIu64, asicMedian);
  std::snprintf(under, sizeof under, "ADC items under 1/%" PRIu64 " of the median", FarFromMedian);
  std::snprintf(over, sizeof over, "ADC items over %" PRIu64 " times the median", FarFromMedian);
  for (const char *name : {"no ADC item", static_cast<const char *>(fewer), static_cast<const char *>(under),
                           static_cast<const char *>(over), "no SYNC100 item", "SYNC100 out of step",
                           "PAUSE without RESUME", "bad against the reference", "warn against the reference"})
    standOut.push_back(StandOut{name});
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    const ModuleFacts &mod = f.modules[m];
    standOut[0].modules[m] = mod.adc == 0;
    standOut[1].modules[m] = mod.adc != 0 && mod.asics < asicMedian;
    standOut[2].modules[m] = mod.adc != 0 && mod.adc * FarFromMedian < adcMedian;
    standOut[3].modules[m] = mod.adc > adcMedian * FarFromMedian;
    standOut[4].modules[m] = mod.sync100 == 0;
    standOut[5].modules[m] = syncDeviates[m];
    standOut[6].modules[m] = mod.pauseOpen;
  }
  // Flagged against the reference: a module it has and the run lacks too.
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    standOut[7].modules[m] = f.reference.modules[m].flag == Flag::Bad;
    standOut[8].modules[m] = f.reference.modules[m].flag == Flag::Warn;
  }
}

std::uint64_t ReportFigures::flaggedCount(Flag flag) const {
  const ReferenceFlags &r = facts_.reference;
  if (r.path == nullptr) return 0;
  return flag == Flag::Bad ? r.bad : flag == Flag::Warn ? r.warn : 0;
}

std::string firstPlaceName(const ReportFigures &figures) {
  const Place *p = figures.firstPlace;
  if (p == nullptr) return "";
  char text[96], block[GroupedLength];
  if (figures.firstKind == FindingKind::PartialBlock)
    std::snprintf(text, sizeof text, "the partial block at offset 0x%" PRIx64, p->offset);
  else if (p->item != 0)
    std::snprintf(text, sizeof text, "item %d of block %s", p->item, grouped(static_cast<std::uint64_t>(p->block), block));
  else
    std::snprintf(text, sizeof text, "the length word of block %s", grouped(static_cast<std::uint64_t>(p->block), block));
  return text;
}

std::string seeItCommand(const CheckFacts &f, const ReportFigures &figures, FindingKind kind, const Place &p) {
  char text[64];
  if (kind == FindingKind::PartialBlock) {
    // Not a block: its bytes, as they are.
    std::snprintf(text, sizeof text, "xxd -s 0x%" PRIx64 " ", p.offset);
    return text + figures.runWord;
  }
  std::snprintf(text, sizeof text, "oxelcheck --blocks %" PRId64 " -f ", p.block);
  std::string command = text + figures.runWord;
  std::snprintf(text, sizeof text, " | sed -n %dp", listingLine(f, p));
  return command + text;
}

int listingLine(const CheckFacts &facts, const Place &place) {
  int line = place.item != 0 ? FirstItemLine + place.item - 1 : LengthWordLine;
  for (const char *p = facts.path; *p != '\0'; ++p) line += *p == '\n';
  return line;
}

// A module's SYNC100 line deviates, and is drawn, where:
// - its time went back at least once (ModuleFacts::syncBack);
// - it has a gap: a sync slice with no SYNC100 time of it between its first
//   and its last;
// - it strays from the run's line, the middle module's highest time in each
//   sync slice (the lower median), by more than 1/64 of that line's rise.
// Every module is told the same time, so a line that bends with the rate (a
// block spans less run time when items come fast) bends alike in all of
// them; one that is not in step with the others is what is worth a look.
// With one module alone, the first two say it.
void syncOutOfStep(const CheckFacts &f, bool (&deviates)[ModuleCount]) {
  const std::size_t slices = syncSliceCount(f);
  std::vector<std::uint64_t> middle(slices);
  std::vector<bool> seen(slices);
  std::vector<std::uint64_t> highs;
  std::uint64_t lowest = UINT64_MAX, highest = 0;
  for (std::size_t s = 0; s < slices; ++s) {
    highs.clear();
    for (std::size_t m = 0; m < ModuleCount; ++m)
      if (f.sliceSync[m][s].seen) highs.push_back(f.sliceSync[m][s].high);
    if (highs.empty()) continue;
    const auto at = highs.begin() + static_cast<std::ptrdiff_t>((highs.size() - 1) / 2);
    std::nth_element(highs.begin(), at, highs.end());
    middle[s] = *at;
    seen[s] = true;
    lowest = std::min(lowest, *at);
    highest = std::max(highest, *at);
  }
  const std::uint64_t allowed = highest > lowest ? (highest - lowest) / 64 : 0;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    deviates[m] = false;
    if (f.modules[m].sync100 == 0) continue;
    deviates[m] = f.modules[m].syncBack != 0;
    std::size_t first = slices, last = 0;
    for (std::size_t s = 0; s < slices; ++s)
      if (f.sliceSync[m][s].seen) first = std::min(first, s), last = s;
    for (std::size_t s = first; s <= last && s < slices && !deviates[m]; ++s) {
      const SyncSpan &times = f.sliceSync[m][s];
      if (!times.seen) {
        deviates[m] = true;
      } else if (seen[s]) {
        const std::uint64_t off = times.high > middle[s] ? times.high - middle[s] : middle[s] - times.high;
        deviates[m] = off > allowed;
      }
    }
  }
}

std::string verdictLine(const CheckFacts &f, const ReportFigures &figures) {
  const std::uint64_t problems = figures.problems, notes = figures.notes;
  char a[GroupedLength], b[GroupedLength];
  StringSink out;
  reportPath(out, f.path);
  if (problems != 0)
    reportf(out, ": %s: %s %s", verdictWord(figures), grouped(problems, a), problems == 1 ? "problem" : "problems");
  else
    reportf(out, ": %s: no problems", verdictWord(figures));
  if (notes != 0)
    reportf(out, ", %s %s", grouped(notes, b), notes == 1 ? "note" : "notes");
  else
    reportText(out, ", no notes");
  return out.text;
}
