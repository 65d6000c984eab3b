#include "report/report_figures.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "report/report_format.h"

ReportFigures::ReportFigures(const CheckFacts &f) {
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (f.modulePresent[m]) ++presentModules;
    for (std::size_t a = 0; a < AsicCount; ++a) {
      for (std::uint64_t n : f.modules[m].channelItems[a]) asicItems[m][a] += n;
      busiestAsic = std::max(busiestAsic, asicItems[m][a]);
    }
  }
  if (f.sizeKnown)
    shellWord(f.path, runWord);
  else
    runWord = "RUN";
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.kept == 0 || k.kind == FindingKind::NoBlockChecked) continue;
    firstPlace = &found.places[0];
    firstKind = k.kind;
    break;
  }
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

std::size_t rampStep(double n, double busiest, std::size_t steps) {
  if (n <= 0 || busiest <= 0) return 0;
  const std::size_t step = 1 + static_cast<std::size_t>((n / busiest) * static_cast<double>(steps - 1) - 1e-9);
  return std::min(step, steps - 1);
}

std::size_t colourStep(std::uint64_t n, std::uint64_t busiest, std::size_t colours) {
  return std::min(colours - 1, static_cast<std::size_t>(static_cast<double>(n) * static_cast<double>(colours) /
                                                        static_cast<double>(busiest + 1)));
}
