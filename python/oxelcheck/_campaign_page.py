"""The campaign's pages: one for the campaign, and one for each run.

The campaign page puts what is wrong first (the failed and damaged runs),
then the trend over the runs in the order given: a grid of each module's ADC
items per block, scaled to that module's median over the campaign, so that a
module that died or ran hot in one run is a visible stripe, beside each run's
own rate and problems; then every run, the damaged first. Against a
reference, each run's modules flagged warn or bad are named in its row and
their cells of the grid framed (bad: a thick black frame, warn: a thin one).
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
          "font-size:11px;white-space:nowrap}pre{background:#f4f5f7;padding:10px}"
          "table.grid td.bad{box-shadow:inset 0 0 0 3px #000}table.grid td.warn{box-shadow:inset 0 0 0 1px #000}")

# A module's flag against the reference, as a Summary keeps it, and its word.
_FlagWords = {1: "good", 2: "warn", 3: "bad"}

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


def _cell(ratio, flag=0, title=""):
    """A cell of the grid: its colour for `ratio`, framed for a module
    flagged warn or bad (`flag`, 2 or 3), with `title` as its tip."""
    colour = "#d5d8de" if ratio is None else next((c for c, step in zip(_Scale, _Steps) if ratio < step), _Scale[-1])
    framed = f' class="{_FlagWords[flag]}" title="{_text(title)}"' if flag >= 2 else ""
    return f'<td{framed} style="background:{colour}"></td>'


def _flagged(summary, flag):
    """The modules of a run flagged `flag` against the reference."""
    return [m for m, f in zip(summary.flag_ids, summary.flags) if f == flag]


def _flags_text(summary):
    """A run's flags against the reference, in words: "good", or the
    modules flagged bad and warn."""
    bad, warn = _flagged(summary, 3), _flagged(summary, 2)
    parts = ([f"bad: {', '.join(map(str, bad))}"] if bad else []) + (
        [f"warn: {', '.join(map(str, warn))}"] if warn else [])
    return "; ".join(parts) if parts else "good" if summary.flags else ""


def _grid(rows):
    """The runs x modules grid of ADC items per block over each module's
    median, a line at a time."""
    modules = sorted({m for row in rows if row.summary for m in (*row.summary.modules, *row.summary.flag_ids)})
    if not modules:
        return
    per_block = {m: [] for m in modules}
    for row in rows:
        if row.summary:
            for m in modules:
                per_block[m].append(row.summary.module_rate(m))
    medians = {m: statistics.median(values) for m, values in per_block.items()}
    flagged = any(row.summary and row.summary.flags for row in rows)
    yield ("<h2>Trend: each module's ADC items a block, against its median over the campaign</h2>\n"
           '<p>Blue: below the median (dark: dead); white: at it; red: above. Runs in the order given.' +
           (" Framed: a module flagged against the reference, thick for bad, thin for warn." if flagged else "") +
           "</p>\n"
           '<table class="grid">\n<tr><th>run</th>' + "".join(f"<th>{m}</th>" for m in modules) +
           '<th class="n">ADC a block</th><th class="n">problems</th></tr>\n')
    for row in rows:
        cells = []
        if row.summary:
            for m in modules:
                rate, median = row.summary.module_rate(m), medians[m]
                flag = row.summary.flag(m)
                cells.append(_cell(rate / median if median else (None if rate == 0 else 9.0), flag,
                                   f"module {m}: {_FlagWords.get(flag, '')}"))
            figures = (f'<td class="r n">{row.summary.adc / max(1, row.summary.blocks):,.1f}</td>'
                       f'<td class="r n">{row.summary.problems:,}</td>')
        else:
            cells = ['<td style="background:#d5d8de"></td>'] * len(modules)
            figures = '<td class="r error">ERROR</td><td class="r"></td>'
        yield f'<tr><td class="r">{_text(row.name)}</td>' + "".join(cells) + figures + "</tr>\n"
    yield "</table>\n"


def campaign_page(rows, reference=None):
    """The campaign's page, a line at a time; `rows` are the runs' records
    in the order given; `reference`, the name of the reference they were
    flagged against, or None."""
    damaged = sum(1 for r in rows if r.summary and r.summary.problems)
    failed = sum(1 for r in rows if not r.summary)
    yield from [_head("oxelcheck campaign"),
           f"<h1>{len(rows):,} runs: {failed:,} failed, {damaged:,} damaged, "
           f"{len(rows) - failed - damaged:,} sound</h1>\n",
           f"<p>Made {time.strftime('%Y-%m-%d %H:%M:%S %Z')}.</p>\n"]
    if reference is not None:
        bad = sum(1 for r in rows if r.summary and 3 in r.summary.flags)
        warn = sum(1 for r in rows if r.summary and 3 not in r.summary.flags and 2 in r.summary.flags)
        yield (f'<p>Against the reference {_text(reference)}: <span class="{"damaged" if bad else "sound"}">'
               f"{bad:,} runs with a bad module</span>, {warn:,} with a module to watch (warn).</p>\n")

    def key(pair):
        index, row = pair
        return (0 if not row.summary else 1 if row.summary.problems else 2, index)

    yield ('<h2>Runs, the failed and damaged first</h2>\n<table>\n<tr><th>run</th><th>verdict</th>'
           '<th class="n">blocks</th><th class="n">items</th><th class="n">problems</th><th class="n">notes</th>'
           "<th>first problem</th>" + ("<th>against the reference</th>" if reference is not None else "") +
           "</tr>\n")
    flags_cell = "<td></td>" if reference is not None else ""
    for _, row in sorted(enumerate(rows), key=key):
        name = _text(row.name)
        if row.page:
            name = f'<a href="{page_link(row.page)}">{name}</a>'
        s = row.summary
        if s is None:
            yield (f'<tr><td>{name}</td><td class="error">ERROR: {_text(row.verdict)}</td>'
                   f"<td></td><td></td><td></td><td></td><td></td>{flags_cell}</tr>\n")
            continue
        verdict = "DAMAGED" if s.problems else "sound"
        yield (f'<tr><td>{name}</td><td class="{verdict.lower()}">{verdict}</td>'
               f'<td class="n">{s.blocks:,}</td><td class="n">{s.items:,}</td>'
               f'<td class="n">{s.problems:,}</td><td class="n">{s.notes:,}</td>'
               f"<td>{_text(s.first)}</td>" + (
                   ('<td class="damaged">' if 3 in s.flags else "<td>") + f"{_text(_flags_text(s))}</td>"
                   if reference is not None else "") + "</tr>\n")
    yield "</table>\n"
    yield from _grid(rows)
    yield "</body>\n</html>\n"
