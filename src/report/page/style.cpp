/*
 * Holds the report page's CSS as one string constant. The section writers reach it only through
 * the class names in their markup, such as card, muted, problem and note, so a class renamed on
 * one side alone loses its styling without a compile error.
 */
#include "report/page/style.h"

namespace html {

// Order matters where selectors weigh the same: the print block comes last so that its body,
// navigation and card rules win over the screen ones. On screen the navigation bar is fixed and
// takes no space, so the body is padded 34px to start below it, and the 44px scroll padding stops
// a jump to a section from hiding its heading under the bar. In print the bar is static and the
// body padding goes back to 0. The raw string ends at the first closing parenthesis followed by a
// double quote, so the CSS must not contain that pair.
const char PageStyle[] = R"(
body { font: 14px/1.45 system-ui, sans-serif; color: #1d2330; background: #f4f5f7; margin: 0; }
main { max-width: 1120px; margin: 0 auto; padding: 24px; }
h1 { font-size: 20px; margin: 0 0 4px; word-break: break-all; }
h2 { font-size: 16px; margin: 28px 0 10px; border-bottom: 1px solid #d5d8de; padding-bottom: 4px; }
h3 { font-size: 15px; margin: 0 0 6px; }
.verdict { font-size: 18px; font-weight: 600; padding: 8px 14px; border-radius: 6px; display: inline-block; }
.verdict.sound { background: #e3f4e6; color: #17622c; }
.verdict.damaged { background: #fbe4e2; color: #9b1c14; }
.verdict.alarm { background: #fdf0dc; color: #8a4b00; }
.card { background: #fff; border: 1px solid #dde0e5; border-radius: 8px; padding: 14px 16px; margin: 12px 0; }
table { border-collapse: collapse; }
td, th { padding: 3px 10px; text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
table.facts td:first-child { color: #5a6272; }
table.findings { width: 100%; background: #fff; border: 1px solid #dde0e5; }
table.findings th { background: #eceef2; }
table.findings tr + tr td { border-top: 1px solid #eef0f3; }
.problem { color: #9b1c14; font-weight: 600; }
.note { color: #7a5a00; font-weight: 600; }
code { font: 13px ui-monospace, monospace; background: #f1f2f5; padding: 1px 4px; border-radius: 3px; }
.charts { display: flex; flex-wrap: wrap; gap: 18px; align-items: flex-start; }
svg text { font: 11px system-ui, sans-serif; fill: #3a4150; }
svg .axis { stroke: #8a909c; stroke-width: 1; fill: none; }
svg .grid { stroke: #e6e8ec; stroke-width: 1; }
.muted { color: #6a7282; }
svg text.label { paint-order: stroke; stroke: #fff; stroke-width: 3px; }
.summary a { text-decoration: none; }
.overview a:hover rect.frame { stroke: #1d2330; }
.alarm { color: #b35a00; font-weight: 600; }
.first-place code { word-break: break-all; }
html { scroll-padding-top: 44px; }
body { padding-top: 34px; }
nav.jump { position: fixed; top: 0; left: 0; right: 0; z-index: 1; background: #1d2330; padding: 6px 24px;
  font-size: 13px; text-align: center; }
nav.jump a { color: #fff; text-decoration: none; margin: 0 10px; }
nav.jump a:hover { text-decoration: underline; }
details > summary { cursor: pointer; }
details.module { padding: 5px 16px; margin: 6px 0; }
details.module > summary h3 { display: inline; margin-right: 8px; }
details.module[open] > summary { margin-bottom: 8px; }
details.places { margin: 8px 0; }
.charts.small { gap: 6px 10px; }
p.straight { margin: 4px 0 10px; }
@media print {
  body { padding-top: 0; background: #fff; }
  nav.jump { position: static; background: none; border-bottom: 1px solid #d5d8de; }
  nav.jump a { color: #1d2330; }
  .card { break-inside: avoid; }
}
)";

}  // namespace html
