"""A reference made from many good runs (oxelcheck-campaign --make-reference
REF RUN...): per module, the median and the spread of its rate and of its
spectrum's shape over the runs, which oxelcheck --check --reference and the
campaign's --reference judge a run against.

REF is a report as oxelcheck --check --json writes one, with what the
reader needs of each module (its ADC count, SYNC100 times and spectrum:
the good runs' spectra summed), and a member "spread" per module:
{"runs": n, "rate": {"median": m, "scale": s}, "shape": {"median": m,
"scale": s}}. The rate is ADC items a SYNC100 step (the run's span, from
the earliest first SYNC100 time of any module to the latest last one); the
shape, the Kolmogorov-Smirnov distance of a run's spectrum to the summed
one; the scale, the larger of 1.4826 times the median absolute deviation
over the runs and their standard deviation.
"""
import json

from ._campaign_outputs import OutputLost, describe, write_whole

# A median and a spread need a few runs: with fewer, a single-run
# reference (a run's own --check --json report) says as much.
MinGoodRuns = 3
# The median absolute deviation times this is the standard deviation of
# normally spread values.
MadToSigma = 1.4826
SpectrumBins = 256


def _median(values):
    ordered = sorted(values)
    n = len(ordered)
    return 0.0 if n == 0 else (ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2)


def _spread(values):
    """(median, scale) of `values`: the scale the larger of 1.4826 times
    their median absolute deviation and their standard deviation."""
    middle = _median(values)
    mad = MadToSigma * _median([abs(v - middle) for v in values])
    mean = sum(values) / len(values) if values else 0.0
    deviation = (sum((v - mean) ** 2 for v in values) / (len(values) - 1)) ** 0.5 if len(values) > 1 else 0.0
    return middle, max(mad, deviation)


def _distance(a, b):
    """The Kolmogorov-Smirnov distance of two spectra, each normalised to 1."""
    total_a, total_b = sum(a), sum(b)
    sum_a = sum_b = widest = 0.0
    for x, y in zip(a, b):
        sum_a += x
        sum_b += y
        widest = max(widest, abs(sum_a / total_a - sum_b / total_b))
    return widest


class ReferenceMaker:
    """Takes the campaign's JSON lines as a FILE would (write, close,
    abandon, leave) and, at close, writes REF from the good ones: a run
    with no problem."""

    def __init__(self, path, runs):
        self.path, self.runs = path, runs
        self.good = []     # the paths of the good runs taken
        self.modules = {}  # module: {"spectra": [...], "rates": [...], "sync100": (count, first, last)}

    def write(self, text):
        document = json.loads(text)
        if "error" in document or document.get("problems") != 0:
            return
        spans = [(m["sync100"]["first"], m["sync100"]["last"]) for m in document["modules"]
                 if m["sync100"]["count"]]
        span = max(last for _, last in spans) - min(first for first, _ in spans) if spans else 0
        self.good.append(document["file"]["path"])
        for m in document["modules"]:
            if not m["adc"]:
                continue
            taken = self.modules.setdefault(m["module"], {"spectra": [], "rates": [], "sync100": None})
            taken["spectra"].append(m["spectrum"]["bins"])
            if span > 0:
                taken["rates"].append(m["adc"] / span)
            if taken["sync100"] is None and m["sync100"]["count"]:
                taken["sync100"] = (m["sync100"]["count"], m["sync100"]["first"], m["sync100"]["last"])

    def document(self):
        modules = []
        for number in sorted(self.modules):
            taken = self.modules[number]
            summed = [sum(bins) for bins in zip(*taken["spectra"])]
            count, first, last = taken["sync100"] or (0, 0, 0)
            rate = _spread(taken["rates"])
            shape = _spread([_distance(bins, summed) for bins in taken["spectra"]])
            modules.append({
                "module": number, "adc": sum(summed),
                "sync100": {"count": count, "first": first, "last": last} if count else {"count": 0},
                "spectrum": {"bins": summed},
                "spread": {"runs": len(taken["spectra"]), "rate": {"median": rate[0], "scale": rate[1]},
                           "shape": {"median": shape[0], "scale": shape[1]}},
            })
        return {"format": 1, "program": "oxelcheck", "reference": {"made_from": self.good}, "modules": modules}

    def close(self):
        if len(self.good) < MinGoodRuns:
            raise OutputLost(f"{self.path}: a reference needs {MinGoodRuns} good runs at least; "
                             f"{len(self.good)} of the runs had no problem")
        text = json.dumps(self.document(), ensure_ascii=False) + "\n"
        try:
            write_whole(self.path, text.encode("utf-8", "surrogateescape"), self.runs)
        except OSError as error:
            raise OutputLost(describe(error, self.path)) from None

    def abandon(self):
        pass

    def leave(self):
        pass
