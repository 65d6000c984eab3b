/*
 * Builds the HTML report in one pass: the figures are derived from the facts once, then each
 * section appends to the same sink, so call order is page order.
 */
#include "report/report_html.h"

#include "report/page/sections.h"
#include "report/page/toolkit.h"
#include "report/report_figures.h"
#include "report/report_live.h"

void writeHtmlReport(const CheckFacts &facts, ReportSink &out, const LiveStamp *stamp) {
  const ReportFigures figures(facts);
  // What is wrong first, then the overview, then the details.
  html::head(out, facts, stamp);
  html::verdict(out, facts, figures, stamp);
  if (stamp != nullptr) html::liveAlarms(out, *stamp);
  html::reference(out, facts);
  html::findings(out, facts, figures);
  html::overview(out, facts, figures);
  html::rateChart(out, facts, stamp);
  html::timeline(out, facts);
  html::syncCharts(out, facts, figures);
  html::modules(out, facts);
  html::fileAndItems(out, facts);
  // Closes the main element that head opened, so this has to stay last.
  html::raw(out, "</main>\n</body>\n</html>\n");
}
