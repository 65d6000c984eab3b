"""The campaign's pages: one for the campaign, and one for each run.

The campaign page puts what is wrong first (the failed and damaged runs),
then the trend over the runs in the order given: a grid of each module's ADC
items per block, scaled to that module's median over the campaign, so that a
module that died or ran hot in one run is a visible stripe, beside each run's
own rate and problems; then every run, the damaged first.
"""
import html
import statistics
import time
import urllib.parse

_Style = ("body{font:14px/1.45 system-ui,sans-serif;color:#1d2330;margin:24px}h1{font-size:20px}"
          "h2{font-size:16px;margin:28px 0 8px;border-bottom:1px solid #d5d8de}"
          "table{border-collapse:collapse}td,th{padding:2px 8px;text-align:left}td.n,th.n{text-align:right;"
          "font-variant-numeric:tabular-nums}.damaged{color:#9b1c14;font-weight:600}.error{color:#7a0000;"
          "font-weight:600}tr+tr td{border-top:1px solid #eee}table.grid td{padding:0;width:9px;height:9px;"
          "border:0}table.grid th{font-size:10px;padding:0 2px}table.grid td.r{width:auto;padding:0 6px;"
          "font-size:11px;white-space:nowrap}pre{background:#f4f5f7;padding:10px}")

# The grid's colours, from a dead module (0 of its median) to twice its
# median and more: blue below, white at the median, red above.
_Scale = ["#08306b", "#2171b5", "#6baed6", "#c6dbef", "#ffffff", "#fcbba1", "#fb6a4a", "#cb181d", "#67000d"]
_Steps = [0.05, 0.5, 0.8, 0.95, 1.05, 1.25, 1.5, 2.0]


def _text(value):
    return html.escape(value)


def _head(title):
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>{_text(title)}</title>\n'
            f"<style>{_Style}</style>\n</head>\n<body>\n")


def run_page(name, text, verdict):
    """A run's own page: its verdict and the check's text report."""
    css = "damaged" if verdict.startswith("DAMAGED") else "sound"
    return (_head(f"oxelcheck: {name}") + f"<h1>{_text(name)}</h1>\n<p class=\"{css}\">{_text(verdict)}</p>\n"
            f"<pre>{_text(text)}</pre>\n</body>\n</html>\n")


def page_link(page_name):
    """The href of a run's page beside the campaign's, whatever its bytes."""
    return urllib.parse.quote(page_name, errors="surrogateescape")


def _cell(ratio):
    if ratio is None:
        return '<td style="background:#d5d8de"></td>'
    for colour, step in zip(_Scale, _Steps):
        if ratio < step:
            return f'<td style="background:{colour}"></td>'
    return f'<td style="background:{_Scale[-1]}"></td>'


def _grid(rows):
    """The runs x modules grid of ADC items per block over each module's
    median, a line at a time."""
    modules = sorted({m for row in rows if row.summary for m in row.summary.modules})
    if not modules:
        return
    per_block = {m: [] for m in modules}
    for row in rows:
        if row.summary:
            for m in modules:
                per_block[m].append(row.summary.module_rate(m))
    medians = {m: statistics.median(values) for m, values in per_block.items()}
    yield ("<h2>Trend: each module's ADC items a block, against its median over the campaign</h2>\n"
           '<p>Blue: below the median (dark: dead); white: at it; red: above. Runs in the order given.</p>\n'
           '<table class="grid">\n<tr><th>run</th>' + "".join(f"<th>{m}</th>" for m in modules) +
           '<th class="n">ADC a block</th><th class="n">problems</th></tr>\n')
    for row in rows:
        cells = []
        if row.summary:
            for m in modules:
                rate, median = row.summary.module_rate(m), medians[m]
                cells.append(_cell(rate / median if median else (None if rate == 0 else 9.0)))
            figures = (f'<td class="r n">{row.summary.adc / max(1, row.summary.blocks):,.1f}</td>'
                       f'<td class="r n">{row.summary.problems:,}</td>')
        else:
            cells = ['<td style="background:#d5d8de"></td>'] * len(modules)
            figures = '<td class="r error">ERROR</td><td class="r"></td>'
        yield f'<tr><td class="r">{_text(row.name)}</td>' + "".join(cells) + figures + "</tr>\n"
    yield "</table>\n"


def campaign_page(rows):
    """The campaign's page, a line at a time; `rows` are the runs' records
    in the order given."""
    damaged = sum(1 for r in rows if r.summary and r.summary.problems)
    failed = sum(1 for r in rows if not r.summary)
    yield from [_head("oxelcheck campaign"),
           f"<h1>{len(rows):,} runs: {failed:,} failed, {damaged:,} damaged, "
           f"{len(rows) - failed - damaged:,} sound</h1>\n",
           f"<p>Made {time.strftime('%Y-%m-%d %H:%M:%S %Z')}.</p>\n"]

    def key(pair):
        index, row = pair
        return (0 if not row.summary else 1 if row.summary.problems else 2, index)

    yield ('<h2>Runs, the failed and damaged first</h2>\n<table>\n<tr><th>run</th><th>verdict</th>'
           '<th class="n">blocks</th><th class="n">items</th><th class="n">problems</th><th class="n">notes</th>'
           "<th>first problem</th></tr>\n")
    for _, row in sorted(enumerate(rows), key=key):
        name = _text(row.name)
        if row.page:
            name = f'<a href="{page_link(row.page)}">{name}</a>'
        s = row.summary
        if s is None:
            yield (f'<tr><td>{name}</td><td class="error">ERROR: {_text(row.verdict)}</td>'
                   "<td></td><td></td><td></td><td></td><td></td></tr>\n")
            continue
        verdict = "DAMAGED" if s.problems else "sound"
        yield (f'<tr><td>{name}</td><td class="{verdict.lower()}">{verdict}</td>'
               f'<td class="n">{s.blocks:,}</td><td class="n">{s.items:,}</td>'
               f'<td class="n">{s.problems:,}</td><td class="n">{s.notes:,}</td>'
               f"<td>{_text(s.first)}</td></tr>\n")
    yield "</table>\n"
    yield from _grid(rows)
    yield "</body>\n</html>\n"
