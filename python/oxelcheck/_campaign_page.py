"""The campaign's page (each run's own page is the program's, made by the task).

The campaign page puts what is wrong first (the failed and damaged runs),
then the trend over the runs in the order given: a grid of each module's ADC
items per block, scaled to that module's median over the runs that have it,
so that a module that died or ran hot in one run is a visible stripe, a
module absent from a run drawn as absent (not as dead), beside each run's
own rate and problems, with a legend and a warning line where the runs'
module sets differ; then every run, the damaged first. Against a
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
          "font-weight:600}tr+tr td{border-top:1px solid #eee}"
          "table.grid{border-collapse:separate;border-spacing:2px;background:#9aa1ad}"
          "table.grid td{padding:0;width:26px;height:20px;border:0}table.grid th{font-size:12px;padding:2px 4px;"
          "background:#fff}table.grid td.r{width:auto;padding:0 8px;font-size:12px;white-space:nowrap;"
          "background:#fff}table.grid td.absent{background:repeating-linear-gradient(45deg,#fff 0 3px,"
          "#c3c8d0 3px 5px)}table.grid td.bad{box-shadow:inset 0 0 0 4px #000}"
          "table.grid td.warn{box-shadow:inset 0 0 0 2px #000}.legend{display:flex;flex-wrap:wrap;gap:10px;"
          "margin:6px 0 10px;font-size:12px}.legend span{display:inline-flex;align-items:center;gap:4px}"
          ".legend i{display:inline-block;width:26px;height:16px;border:1px solid #9aa1ad}"
          ".warning{background:#fff4d6;border-left:4px solid #b7791f;padding:6px 10px}")

# A module's flag against the reference, as a Summary keeps it, and its word.
_FlagWords = {1: "good", 2: "warn", 3: "bad"}

# The grid's colours, from a dead module (0 of its median) to twice its
# median and more: blue below, a pale green at the median, red above; the
# legend's words for each.
_Scale = ["#08306b", "#2171b5", "#6baed6", "#c6dbef", "#e3f1dc", "#fcbba1", "#fb6a4a", "#cb181d", "#67000d"]
_Steps = [0.05, 0.5, 0.8, 0.95, 1.05, 1.25, 1.5, 2.0]
_ScaleWords = ["dead (< 5 %)", "< 50 %", "< 80 %", "< 95 %", "the median ± 5 %", "> 105 %", "> 125 %", "> 150 %",
               "> 200 %"]


def _text(value):
    return html.escape(value)


def _head(title):
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>{_text(title)}</title>\n'
            f"<style>{_Style}</style>\n</head>\n<body>\n")


def page_link(page_name):
    """The href of a run's page beside the campaign's, whatever its bytes."""
    return urllib.parse.quote(page_name, errors="surrogateescape")


def _cell(ratio, flag=0, title=""):
    """A cell of the grid: its colour for `ratio` (None: the module is
    absent from the run), framed for a module flagged warn or bad (`flag`,
    2 or 3), with `title` as its tip."""
    classes = (["absent"] if ratio is None else []) + ([_FlagWords[flag]] if flag >= 2 else [])
    attributes = f' class="{" ".join(classes)}"' if classes else ""
    if ratio is not None:
        colour = next((c for c, step in zip(_Scale, _Steps) if ratio < step), _Scale[-1])
        attributes += f' style="background:{colour}"'
    return f'<td{attributes} title="{_text(title)}"></td>'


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


def _legend(flagged):
    swatches = [f'<span><i style="background:{c}"></i>{_text(w)}</span>' for c, w in zip(_Scale, _ScaleWords)]
    swatches.append('<span><i class="absent" style="background:repeating-linear-gradient(45deg,#fff 0 3px,'
                    '#c3c8d0 3px 5px)"></i>absent from the run</span>')
    swatches.append('<span><i style="background:#d5d8de"></i>run not checked</span>')
    if flagged:
        swatches.append('<span><i style="box-shadow:inset 0 0 0 4px #000"></i>bad against the reference</span>')
        swatches.append('<span><i style="box-shadow:inset 0 0 0 2px #000"></i>warn</span>')
    return '<div class="legend">' + "".join(swatches) + "</div>\n"


def _grid(rows):
    """The runs x modules grid of ADC items per block over each module's
    median over the runs that have it, a line at a time."""
    modules = sorted({m for row in rows if row.summary for m in (*row.summary.modules, *row.summary.flag_ids)})
    if not modules:
        return
    checked = [row for row in rows if row.summary]
    having = {m: [row for row in checked if m in row.summary.modules] for m in modules}
    # By run time where every run tells it (a block holds what the writer
    # put in it, a run's last block may be nearly empty), else by block.
    per_step = all(row.summary.span for row in checked)
    unit = "a million SYNC100 steps" if per_step else "a block"
    medians = {m: statistics.median([row.summary.module_rate(m, per_step) for row in having[m]]) if having[m]
               else 0.0 for m in modules}
    flagged = any(row.summary.flags for row in checked)
    yield (f"<h2>Trend: each module's ADC items {unit}, against its median over the runs that have it</h2>\n"
           "<p>Runs in the order given; a module's median is over the runs it is in" +
           ("" if per_step else "; by block, as a run has no SYNC100 times to give its run time") + ".</p>\n" +
           _legend(flagged))
    partial = [m for m in modules if len(having[m]) != len(checked)]
    if partial:
        listed = ", ".join(f"module {m} in {len(having[m]):,} of {len(checked):,}" for m in partial)
        yield (f'<p class="warning">The runs\' module sets differ: {_text(listed)} runs. A module absent from a run '
               "is hatched, not counted as dead.</p>\n")
    yield ('<table class="grid">\n<tr><th>run</th>' + "".join(f"<th>{m}</th>" for m in modules) +
           '<th class="n">ADC a block</th><th class="n">problems</th></tr>\n')
    for row in rows:
        cells = []
        if row.summary:
            for m in modules:
                flag = row.summary.flag(m)
                tip = f"module {m}" + (f": {_FlagWords[flag]}" if flag else "")
                if m not in row.summary.modules:
                    cells.append(_cell(None, flag, tip + " (absent)"))
                    continue
                rate, median = row.summary.module_rate(m, per_step), medians[m]
                ratio = rate / median if median else (1.0 if rate == 0 else 9.0)
                cells.append(_cell(ratio, flag, f"{tip}: {rate:,.1f} {unit}, {ratio:.0%} of its median"))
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
