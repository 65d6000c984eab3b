/*
 * Reports the flags that the comparison with a reference left in the facts, as a text section, as
 * lines among the findings and as a JSON member. Nothing is compared again here: the writers read
 * the flags, rates and distances as they stand, and write nothing when the reference has no path.
 * A module's rate and spectrum shape are flagged separately, so each figure is shown only where
 * its own flag is set, except in flagReason's wording.
 */
#include "report/report_reference.h"

#include <cmath>
#include <cstdio>

#include "check/reference.h"
#include "report/report_figures.h"
#include "report/report_format.h"

/// A rate as the reports give it, in items per second: whole and grouped
/// from 1,000 on, three significant digits below.
static const char *perSecond(double rate, char (&text)[GroupedLength]) {
  // Rounds to the nearest whole number, halves away from zero: 1234.5 becomes 1235 before
  // grouping. Below the limit, 12.345 gives 12.3. The result may point into `text`, which has to
  // outlive it.
  if (rate >= 1000) return grouped(static_cast<std::uint64_t>(std::llround(rate)), text);
  std::snprintf(text, sizeof text, "%.3g", rate);
  return text;
}

void flagReason(const ModuleFlag &flag, char (&text)[96]) {
  // The order matters: a module missing on one side has nothing to compare, so that is settled
  // before the flags of rate and shape are read.
  if (!flag.inRun) {
    std::snprintf(text, sizeof text, "in the reference, not in the run");
  } else if (!flag.inReference) {
    std::snprintf(text, sizeof text, "in the run, not in the reference");
  } else if (flag.rateFlag == Flag::None && flag.shapeFlag == Flag::None) {
    std::snprintf(text, sizeof text, "no ADC item in the run");
  } else {
    char rate[40] = "rate unknown";
    // The ratio is worked out only where the rate was flagged; otherwise the words set above stay.
    // A rate of 75 against 100 gives 0.75.
    if (flag.rateFlag != Flag::None) std::snprintf(rate, sizeof rate, "rate %.2f of the reference's", flag.rate / flag.referenceRate);
    std::snprintf(text, sizeof text, "%s, spectrum KS distance %.3f", rate, flag.distance);
  }
}

void writeReferenceText(ReportSink &out, const CheckFacts &f, bool eachModule) {
  const ReferenceFlags &r = f.reference;
  if (r.path == nullptr) return;
  std::uint64_t good = 0;
  // Each comparison adds 0 or 1. A module with Flag::None counts as neither good, warn nor bad.
  for (const ModuleFlag &flag : r.modules) good += flag.flag == Flag::Good;
  char n[3][GroupedLength];
  reportText(out, "\nAgainst the reference ");
  reportPath(out, r.path);
  reportf(out, " (a SYNC100 step taken as %s ns)\n", grouped(r.tick, n[0]));
  reportf(out, "  modules: %s good, %s warn, %s bad\n", grouped(good, n[0]), grouped(r.warn, n[1]), grouped(r.bad, n[2]));
  if (r.warn + r.bad == 0 || !eachModule) return;
  reportf(out, "  %6s %4s %12s %12s %6s %6s\n", "module", "flag", "ADC/s", "reference", "ratio", "KS");
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleFlag &flag = r.modules[m];
    // Good modules and those without a flag get no row; the counts above cover the good ones.
    if (flag.flag != Flag::Warn && flag.flag != Flag::Bad) continue;
    char ratio[16] = "-", distance[16] = "-";
    const char *rate = "-", *referenceRate = "-";
    if (flag.rateFlag != Flag::None) {
      // Both pointers may lead into n, so these two buffers must not be used again before the row
      // is printed.
      rate = perSecond(flag.rate, n[0]);
      referenceRate = perSecond(flag.referenceRate, n[1]);
      std::snprintf(ratio, sizeof ratio, "%.2f", flag.rate / flag.referenceRate);
    }
    if (flag.shapeFlag != Flag::None) std::snprintf(distance, sizeof distance, "%.3f", flag.distance);
    reportf(out, "  %6zu %4s %12s %12s %6s %6s\n", m, flagWord(flag.flag), rate, referenceRate, ratio, distance);
  }
}

void writeReferenceFindings(ReportSink &out, const CheckFacts &f, Flag which, bool eachModule) {
  const ReferenceFlags &r = f.reference;
  const std::uint64_t count = which == Flag::Bad ? r.bad : r.warn;
  if (r.path == nullptr || count == 0) return;
  // FlagFindings has to keep Bad first and Warn second. Any `which` other than Bad is counted and
  // named as Warn.
  const FlagFindingInfo &kind = FlagFindings[which == Flag::Bad ? 0 : 1];
  char n[GroupedLength];
  reportf(out, "  %-8s %-30s%12s\n", kind.problem ? "problem" : "note", kind.name, grouped(count, n));
  // Without eachModule the loop ends before its first turn, leaving the count line alone.
  for (std::size_t m = 0; m < ModuleCount && eachModule; ++m) {
    if (r.modules[m].flag != which) continue;
    char why[96];
    flagReason(r.modules[m], why);
    reportf(out, "           module %zu: %s\n", m, why);
  }
}

/// A decimal member, or null where `known` is false.
static void decimal(JsonWriter &w, const char *key, bool known, double value) {
  if (known)
    w.decimal(key, value);
  else
    w.null(key);
}

void writeReferenceJson(JsonWriter &w, const CheckFacts &f) {
  const ReferenceFlags &r = f.reference;
  if (r.path == nullptr) return;
  std::uint64_t good = 0;
  for (const ModuleFlag &flag : r.modules) good += flag.flag == Flag::Good;
  w.beginObject("reference");
  w.string("path", r.path);
  w.number("tick_ns", r.tick);
  w.number("good", good);
  w.number("warn", r.warn);
  w.number("bad", r.bad);
  w.beginArray("modules");
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleFlag &flag = r.modules[m];
    // Good modules are listed here, unlike in the text table; only those without a flag are left
    // out.
    if (flag.flag == Flag::None) continue;
    w.beginObject();
    w.number("module", static_cast<std::uint64_t>(m));
    w.string("flag", flagWord(flag.flag));
    w.boolean("in_reference", flag.inReference);
    w.boolean("in_run", flag.inRun);
    // Rate and shape are known independently, so one can be null while the other has a value and a
    // flag.
    const bool rated = flag.rateFlag != Flag::None, shaped = flag.shapeFlag != Flag::None;
    decimal(w, "rate", rated, flag.rate);
    decimal(w, "reference_rate", rated, flag.referenceRate);
    if (rated) w.string("rate_flag", flagWord(flag.rateFlag)); else w.null("rate_flag");
    decimal(w, "ks_distance", shaped, flag.distance);
    if (shaped) w.string("shape_flag", flagWord(flag.shapeFlag)); else w.null("shape_flag");
    w.end();
  }
  w.end();
  w.end();
}
