// The reports' parts for a run watched while it is taken (--every): what
// each snapshot says about itself, its alarms, and each module's rate over
// the latest run time. Written only with --every, so that every report
// without it stays as it was. The page's parts are in page/live.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "check/alarms.h"
#include "check/check_facts.h"
#include "report/json_writer.h"
#include "report/report_sink.h"

struct LiveStamp {
  bool live = false;             // a snapshot while the check runs; false: the final report
  const char *asOfUtc = "";      // when it was taken, UTC, ISO 8601 ("2026-12-19T01:02:03Z")
  const char *asOfLocal = "";    // the same in local time, for a person ("2026-12-19 02:02:03 CET")
  double every = 0;              // seconds between snapshots: the page's refresh
  std::uint64_t tick = 10;       // nanoseconds a SYNC100 step is taken to last
  const char *ended = nullptr;   // the final report: how the run ended ("the end of the file")
  std::vector<Alarm> alarms;     // live snapshots only
};

/// The run time of `facts` in seconds, at `tick` ns a SYNC100 step.
double runSeconds(const CheckFacts &facts, std::uint64_t tick);

/// The JSON members of a stamp, after "version": "live" and "as_of" always,
/// and in a live snapshot "alarms" and "windows" too.
void writeLiveJson(JsonWriter &w, const CheckFacts &facts, const LiveStamp &stamp);
