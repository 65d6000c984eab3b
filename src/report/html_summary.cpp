/*
 * Writes the opening of the page and its text tables: the verdict, the facts and the findings. The
 * functions pass nothing to each other but the sink, so the caller must keep page order: head
 * leaves the main element open for the rest to write into. The verdict's summary links to anchors
 * finding-KEY, which the findings table puts on the first row of each kind; both walk FindingKinds
 * and skip kinds with a zero count, so their lists agree.
 */
#include <algorithm>
#include <cinttypes>
#include <string>

#include "io/checksums.h"
#include "oxelcheck_version.h"
#include "report/html_sections.h"
#include "report/html_style.h"
#include "report/html_toolkit.h"
#include "report/report_live.h"

namespace html {

void head(ReportSink &out, const CheckFacts &f, const LiveStamp *stamp) {
  raw(out, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  // Null means a page without the live parts. They take two calls because one writes inside the
  // head element and the other at the top of main, once the body is open.
  if (stamp != nullptr) writeLiveHead(out, f, *stamp);
  raw(out, "<title>oxelcheck: ");
  text(out, f.path);
  raw(out, "</title>\n<style>");
  raw(out, PageStyle);
  raw(out, "</style>\n</head>\n<body>\n<main>\n");
  if (stamp != nullptr) writeLiveBanner(out, f, *stamp);
}

void verdict(ReportSink &out, const CheckFacts &f) {
  const std::uint64_t problems = problemCount(f), notes = noteCount(f);
  raw(out, "<header>\n<h1>");
  text(out, f.path);
  put(out, "</h1>\n<p class=\"muted\">checked by oxelcheck %s</p>\n", OxelcheckVersion);
  // Problems alone turn the class to damaged; notes leave it sound. Zero is written as "no" and
  // just 1 takes the singular: 1 problem and 0 notes read "1 problem, no notes".
  put(out, "<p class=\"verdict %s\">%s: %s %s, %s %s</p>\n", problems ? "damaged" : "sound", verdictWord(f),
      problems ? Grouped(problems).p : "no", problems == 1 ? "problem" : "problems", notes ? Grouped(notes).p : "no",
      notes == 1 ? "note" : "notes");
  // What was found, at a glance, with the way to the table below.
  bool any = false;
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.count == 0) continue;
    raw(out, any ? ", " : "<p class=\"summary\">");
    any = true;
    put(out, "<a href=\"#finding-%s\" class=\"%s\">%s %s</a>", k.key, k.problem ? "problem" : "note",
        Grouped(found.count).p, k.name);
  }
  if (any) raw(out, "</p>\n");
  raw(out, "</header>\n");
}

static void factRow(ReportSink &out, const char *label, std::uint64_t value, const char *unit = "") {
  put(out, "<tr><td>%s</td><td class=\"n\">%s</td><td>%s</td></tr>\n", label, Grouped(value).p, unit);
}

void fileAndItems(ReportSink &out, const CheckFacts &f) {
  raw(out, "<h2>File and items</h2>\n<div class=\"charts\">\n<table class=\"facts card\">\n");
  factRow(out, f.sizeKnown ? "size" : "bytes read", f.size, "bytes");
  // A given range in which no block was checked has no first and last to name, so it reads "none";
  // without a given range the row is left out.
  if (f.blocksGiven && f.blocks > 0)
    put(out, "<tr><td>blocks checked</td><td class=\"n\">%s to %s</td><td></td></tr>\n",
        Grouped(static_cast<std::uint64_t>(f.firstBlock)).p, Grouped(static_cast<std::uint64_t>(lastBlock(f))).p);
  else if (f.blocksGiven)
    raw(out, "<tr><td>blocks checked</td><td class=\"n\">none</td><td></td></tr>\n");
  factRow(out, "whole blocks", static_cast<std::uint64_t>(f.blocks));
  factRow(out, "partial block", f.partialBytes, "bytes");
  if (f.checksumsKnown) {
    char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
    put(out,
        "<tr><td>adler32</td><td class=\"n\">%s</td><td></td></tr>\n"
        "<tr><td>crc32c</td><td class=\"n\">%s</td><td></td></tr>\n",
        checksumText(adler, adler32Of(f.checksums)), checksumText(crc, f.checksums.crc32c));
  }
  raw(out, "</table>\n<table class=\"facts card\">\n");
  factRow(out, "ADC items", f.kinds[static_cast<std::size_t>(ItemKind::Adc)]);
  factRow(out, "information items", f.kinds[static_cast<std::size_t>(ItemKind::Info)]);
  factRow(out, "wave-form items", f.kinds[static_cast<std::size_t>(ItemKind::WaveForm)]);
  factRow(out, "bad items", f.kinds[static_cast<std::size_t>(ItemKind::Bad)]);
  factRow(out, "items not walked", f.itemsNotWalked, "after a bad or wave-form item");
  factRow(out, "words not walked", f.wordsPastBlock, "past the end of a clamped block");
  factRow(out, "before their block's first SYNC100", f.beforeFirstSync, "ADC and Disc items");
  raw(out, "</table>\n<table class=\"facts card\">\n");
  // Named codes get a row even at zero. The second pass adds undefined codes that occurred, so
  // these follow all the named ones.
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) != nullptr) factRow(out, infoCodeName(code), f.codes[code], "information items");
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) == nullptr && f.codes[code] != 0)
      put(out, "<tr><td>undefined code %zu</td><td class=\"n\">%s</td><td>information items</td></tr>\n", code,
          Grouped(f.codes[code]).p);
  raw(out, "</table>\n</div>\n");
}

// Places of each kind in the table; the JSON report lists up to KeptPlaces.
static constexpr std::size_t PagePlaces = 100;

void findings(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  raw(out, "<h2 id=\"findings\">Findings</h2>\n");
  if (problemCount(f) + noteCount(f) == 0) {
    // The empty table keeps an element of class findings on the page even when there is nothing to
    // list.
    raw(out, "<p>None: every block is whole and walked to its end.</p>\n<table class=\"findings\"></table>\n");
    return;
  }
  raw(out, "<table class=\"findings\">\n<tr><th>finding</th><th class=\"n\">count</th><th class=\"n\">block</th>"
      "<th class=\"n\">item</th><th class=\"n\">module</th><th class=\"n\">offset</th><th>to see it</th></tr>\n");
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.count == 0) continue;
    // Rows are limited by the places kept and by PagePlaces, while the closing line works from the
    // full count: a count of 250 with 100 or more kept gives 100 rows and "and 150 more".
    const std::size_t shown = std::min(found.kept, PagePlaces);
    for (std::size_t i = 0; i < shown; ++i) {
      const Place &p = found.places[i];
      // The first row of a kind alone carries the count and the id the verdict links to. The id
      // attribute is pieced together from three arguments, all empty on later rows, so no id is
      // repeated.
      put(out,
          "<tr class=\"place\" data-kind=\"%s\"%s%s%s><td class=\"%s\">%s%s</td><td class=\"n\">%s</td><td "
          "class=\"n\">%s</td>",
          k.key, i == 0 ? " id=\"finding-" : "", i == 0 ? k.key : "", i == 0 ? "\"" : "",
          k.problem ? "problem" : "note", k.problem ? "problem: " : "note: ", k.name,
          i == 0 ? Grouped(found.count).p : "", Grouped(static_cast<std::uint64_t>(p.block)).p);
      // Item 0 marks a place without an item number. Its cell, like that of a missing module, is
      // still written, so the later columns stay under their headings.
      if (p.item != 0)
        put(out, "<td class=\"n\">%d</td>", p.item);
      else
        raw(out, "<td></td>");
      if (hasModule(p))
        put(out, "<td class=\"n\">%u</td>", moduleOf(p));
      else
        raw(out, "<td></td>");
      put(out, "<td class=\"n\">0x%" PRIx64 "</td><td>", p.offset);
      // With no block checked there is none for a command to show, so the cell says that instead.
      if (k.kind == FindingKind::NoBlockChecked) {
        raw(out, "no whole block there");
      } else {
        // The run's word escaped for the page as part of the command, so that a UTF-8 name stays whole.
        const std::string command = seeItCommand(f, figures, k.kind, p);
        raw(out, "<code>");
        textBytes(out, command.data(), command.size());
        raw(out, "</code>");
      }
      raw(out, "</td></tr>\n");
    }
    if (found.count > shown)
      put(out, "<tr><td colspan=\"7\" class=\"muted\">and %s more %s (the JSON report lists up to %s)</td></tr>\n",
          Grouped(found.count - shown).p, k.name, Grouped(KeptPlaces).p);
  }
  raw(out, "</table>\n");
}

}  // namespace html
