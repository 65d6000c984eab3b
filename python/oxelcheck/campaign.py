"""A campaign of runs checked on a Dask cluster.

    python3 -m oxelcheck.campaign [--workers N | --scheduler ADDRESS] [--json FILE] [--html FILE] RUN...

Each run is checked as one task, on a local cluster of N worker processes or
on the cluster at ADDRESS (tcp://host:8786). Standard output has one line per
run, in the order given: the verdict line of its text report, or
"RUN: ERROR: reason" for a run that cannot be read. --json FILE writes JSON
Lines, one document per run in the order given, each that of
oxelcheck --check --json ({"path": ..., "error": ...} for an unreadable run);
--html FILE a page with a row per run, the damaged runs first. The status is
16 when a run could not be read, else 2 when a run has a problem, else 0.

A task only reads its run, so a worker lost in the middle costs nothing: the
scheduler runs its tasks again elsewhere, and every result still comes once,
in order.
"""
import argparse
import html
import json
import os
import sys
import tempfile

import oxelcheck

ExitOk, ExitUsage, ExitProblems, ExitReadFailed, ExitWriteFailed = 0, 1, 2, 16, 17


def check_one(path):
    """One run's check: {"verdict": line, "report": document}, or its error."""
    try:
        text, document = oxelcheck._native.reports(os.fspath(path))
    except OSError as error:
        reason = error.strerror or str(error)
        return {"path": os.fspath(path), "error": reason}
    return {"verdict": text.split("\n", 1)[0], "report": json.loads(document)}


def _results(paths, client):
    futures = client.map(check_one, list(paths), pure=False)
    if sys.stderr.isatty():
        from distributed import as_completed

        done = 0
        for _ in as_completed(futures):
            done += 1
            sys.stderr.write(f"\roxelcheck.campaign: {done} of {len(futures)} runs checked\033[K")
        sys.stderr.write("\r\033[K")
    return client.gather(futures)


def check_runs(paths, client=None):
    """The documents of oxelcheck --check --json of each run, in the order
    given ({"path": ..., "error": ...} for a run that cannot be read)."""
    results = _with_client(lambda c: _results(paths, c), client, None)
    return [r.get("report", r) for r in results]


def _with_client(work, client, workers, scheduler=None):
    if client is not None:
        return work(client)
    from distributed import Client, LocalCluster

    if scheduler is not None:
        with Client(scheduler) as c:
            return work(c)
    with LocalCluster(n_workers=workers or os.cpu_count(), threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        return work(c)


def adc_frame(paths):
    """A dask.dataframe of the /adc columns of all runs, one partition per
    run, with a `run` column, the run's path."""
    import dask
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd

    def part(path):
        columns = oxelcheck.read(path)["adc"]
        frame = pd.DataFrame(columns)
        frame["run"] = pd.Series([os.fspath(path)] * len(frame), dtype="object")
        return frame

    meta = pd.DataFrame({name: pd.Series(dtype=dtype) for name, dtype in
                         [("block", np.uint32), ("item", np.uint16), ("module", np.uint8), ("asic", np.uint8),
                          ("channel", np.uint8), ("adc", np.uint16), ("hit", np.uint8), ("ts", np.uint64),
                          ("synced", np.uint8), ("run", object)]})
    return dd.from_delayed([dask.delayed(part)(p) for p in paths], meta=meta)


def _write_whole(path, text, runs):
    """Writes `text` to `path` beside it and renames it when whole; a run
    file is never written over."""
    for run in runs:
        try:
            if os.path.samefile(path, run):
                raise OSError(f"{path}: is the input file {run}: not written over")
        except FileNotFoundError:
            pass
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.rename(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _page(rows):
    def first_problem(report):
        for finding in report["findings"]:
            if finding["problem"] and finding["places"]:
                place = finding["places"][0]
                return f'{finding["name"]}: block {place["block"]:,}' + (
                    f', item {place["item"]}' if place["item"] else "")
        return ""

    def key(row):
        path, result = row
        if "error" in result:
            return (0, path)
        return (1 if result["report"]["problems"] else 2, path)

    lines = ['<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>oxelcheck campaign</title>\n'
             "<style>body{font:14px system-ui,sans-serif;margin:24px}table{border-collapse:collapse}"
             "td,th{padding:3px 10px;text-align:left}td.n{text-align:right}.damaged{color:#9b1c14;font-weight:600}"
             ".error{color:#7a0000;font-weight:600}tr+tr td{border-top:1px solid #eee}</style>\n</head>\n<body>\n"
             f"<h1>{len(rows)} runs</h1>\n<table>\n<tr><th>run</th><th>verdict</th><th>blocks</th><th>items</th>"
             "<th>problems</th><th>notes</th><th>first problem</th></tr>"]
    for path, result in sorted(rows, key=key):
        if "error" in result:
            lines.append(f'<tr><td>{html.escape(path)}</td><td class="error">ERROR: {html.escape(result["error"])}</td>'
                         "<td></td><td></td><td></td><td></td><td></td></tr>")
            continue
        r = result["report"]
        items = r["items"]["adc"] + r["items"]["information"] + r["items"]["wave_form"] + r["items"]["bad"]
        verdict = "DAMAGED" if r["problems"] else "sound"
        lines.append(f'<tr><td>{html.escape(path)}</td><td class="{verdict.lower()}">{verdict}</td>'
                     f'<td class="n">{r["file"]["blocks"]:,}</td><td class="n">{items:,}</td>'
                     f'<td class="n">{r["problems"]:,}</td><td class="n">{r["notes"]:,}</td>'
                     f"<td>{html.escape(first_problem(r))}</td></tr>")
    lines.append("</table>\n</body>\n</html>\n")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m oxelcheck.campaign",
                                     description="Check many OXEL runs on a Dask cluster.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N", help="a local cluster of N worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS", help="the cluster at ADDRESS, such as tcp://host:8786")
    parser.add_argument("--json", metavar="FILE", help="JSON Lines: one document per run, in the order given")
    parser.add_argument("--html", metavar="FILE", help="one page, a row per run, the damaged first")
    parser.add_argument("runs", nargs="+", metavar="RUN")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers: at least 1")

    results = _with_client(lambda c: _results(args.runs, c), None, args.workers, args.scheduler)
    status = ExitOk
    for path, result in zip(args.runs, results):
        if "error" in result:
            print(f"{path}: ERROR: {result['error']}")
            status = ExitReadFailed
        else:
            print(result["verdict"])
            if result["report"]["problems"] and status == ExitOk:
                status = ExitProblems
    sys.stdout.flush()
    try:
        if args.json:
            _write_whole(args.json, "".join(json.dumps(r.get("report", r)) + "\n" for r in results), args.runs)
        if args.html:
            _write_whole(args.html, _page(list(zip(args.runs, results))), args.runs)
    except OSError as error:
        print(f"oxelcheck.campaign: {error.filename + ': ' if error.filename else ''}{error.strerror or error}",
              file=sys.stderr)
        return ExitWriteFailed
    return status


if __name__ == "__main__":
    sys.exit(main())
