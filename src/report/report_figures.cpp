#include "report/report_figures.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "report/report_format.h"

ReportFigures::ReportFigures(const CheckFacts &f) {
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
