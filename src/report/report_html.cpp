/*
 * Builds the figures once from the facts, then lets each section append its markup to the sink in
 * page order; the last write closes the page, so no section may follow it.
 */
#include "report/report_html.h"

#include "report/html_sections.h"
#include "report/html_toolkit.h"
#include "report/report_figures.h"
#include "report/report_reference.h"

void writeHtmlReport(const CheckFacts &facts, ReportSink &out, const LiveStamp *stamp) {
  const ReportFigures figures(facts);
  html::head(out, facts, stamp);
  html::verdict(out, facts);
  writeReferenceHtml(out, facts);
  html::overview(out, facts, figures);
  html::fileAndItems(out, facts);
  html::rateChart(out, facts);
  html::syncCharts(out, facts);
  html::modules(out, facts);
  html::findings(out, facts, figures);
  html::raw(out, "</main>\n</body>\n</html>\n");
}
