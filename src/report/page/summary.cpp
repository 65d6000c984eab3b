/*
 * Writes the opening of the HTML report and its textual sections: the jump bar, the verdict, the
 * tables of findings, and the file's size, checksums and item counts. Markup goes to the sink in
 * the order of the calls, so head has to run first: it opens body and main and leaves both open
 * for the sections that follow. The verdict's summary links to ids of the form finding-KEY, which
 * findings puts on the first row of a kind, so the two have to agree on keys and on what counts as
 * found. The facts and figures come in computed and are only read here.
 */
#include <algorithm>
#include <cinttypes>
#include <string>

#include "check/timeline.h"
#include "io/checksums.h"
#include "oxelcheck_version.h"
#include "report/page/sections.h"
#include "report/page/style.h"
#include "report/page/toolkit.h"
#include "report/report_live.h"
#include "report/report_reference.h"

namespace html {

/// A bar of links to the sections the page has, fixed at the top of the
/// window on a screen, once at the top of a printed page: plain anchors,
/// which need no script.
static void navigation(ReportSink &out, const CheckFacts &f, const LiveStamp *stamp) {
  raw(out, "<nav class=\"jump\" aria-label=\"sections\"><a href=\"#verdict\">verdict</a>");
  // Each optional link has its own test, which has to match the condition under which its section
  // is written, or the bar would point at an id the page lacks.
  if (stamp != nullptr && stamp->live) raw(out, "<a href=\"#alarms\">alarms</a>");
  if (f.reference.path != nullptr) raw(out, "<a href=\"#reference\">reference</a>");
  raw(out, "<a href=\"#findings\">findings</a>");
  bool present = false;
  for (const bool m : f.modulePresent) present = present || m;
  if (present) raw(out, "<a href=\"#overview\">overview</a>");
  // The timeline section, for one, writes nothing for a run of no blocks.
  if (f.blocks > 0) raw(out, "<a href=\"#run\">over the run</a>");
  raw(out, "<a href=\"#modules\">modules</a><a href=\"#file\">file and items</a></nav>\n");
}

void head(ReportSink &out, const CheckFacts &f, const LiveStamp *stamp) {
  raw(out, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  // A null stamp means a page with no live parts. A stamp whose live is false still gets this head
  // and the banner below, but no alarms link and no ALARM verdict.
  if (stamp != nullptr) liveHead(out, f, *stamp);
  raw(out, "<title>oxelcheck: ");
  // The path is data, so it goes through text, while raw is for markup that is ready as it stands.
  text(out, f.path);
  raw(out, "</title>\n<style>");
  raw(out, PageStyle);
  raw(out, "</style>\n</head>\n<body>\n");
  navigation(out, f, stamp);
  raw(out, "<main>\n");
  if (stamp != nullptr) liveBanner(out, f, *stamp);
}

/// `link` of the modules flagged as `kind` says.
template <typename Link>
static void flagLink(const FlagFindingInfo &kind, Link &link, const ReportFigures &figures) {
  // A count of zero is passed on as well: the callable given by verdict drops it.
  link(kind.key, kind.name, kind.problem, figures.flaggedCount(kind.flag));
}

void verdict(ReportSink &out, const CheckFacts &f, const ReportFigures &figures, const LiveStamp *stamp) {
  const std::uint64_t problems = figures.problems, notes = figures.notes;
  raw(out, "<header id=\"verdict\">\n<h1>");
  text(out, f.path);
  put(out, "</h1>\n<p class=\"muted\">checked by oxelcheck %s</p>\n", OxelcheckVersion);
  // While live, a run with an alarm raised, or a finding of its timeline
  // that holds at the latest window, is not called sound.
  const bool alarm = problems == 0 && stamp != nullptr && stamp->live &&
                     (!stamp->alarms.empty() || std::string(liveVerdict(f)) != "sound");
  // Problems outrank an alarm, as alarm is set only when there are none, and notes alone leave the
  // class at sound. With no problems, one note and no alarm the counts read "no problems, 1 note".
  // The Grouped temporaries last until the end of this statement, so their p is used within the
  // call and not kept.
  put(out, "<p class=\"verdict %s\">%s: %s %s, %s %s</p>\n", problems ? "damaged" : alarm ? "alarm" : "sound",
      alarm ? "ALARM" : verdictWord(figures),
      problems ? Grouped(problems).p : "no", problems == 1 ? "problem" : "problems", notes ? Grouped(notes).p : "no",
      notes == 1 ? "note" : "notes");
  // What was found, at a glance, with the way to the table below.
  bool any = false;
  // The first count above zero opens the paragraph and later ones add a comma. The flag any also
  // decides whether the paragraph is closed after the loop, so a run with nothing found gets no
  // empty paragraph.
  auto link = [&](const char *key, const char *name, bool problem, std::uint64_t count) {
    if (count == 0) return;
    raw(out, any ? ", " : "<p class=\"summary\">");
    any = true;
    put(out, "<a href=\"#finding-%s\" class=\"%s\">%s %s</a>", key, problem ? "problem" : "note", Grouped(count).p,
        name);
  };
  for (const FindingKindInfo &k : FindingKinds) {
    // Puts the first flag finding between the problems and the notes: the test holds at a note
    // that opens the table or follows a problem. For problem, problem, note, note it holds once,
    // at the third. This relies on FindingKinds listing all its problems before its notes; a mixed
    // order would repeat the link. The pointer comparison comes first so that the entry before the
    // array is never read.
    if (!k.problem && (&k == FindingKinds || (&k)[-1].problem)) flagLink(FlagFindings[0], link, figures);
    link(k.key, k.name, k.problem, f.findings[static_cast<std::size_t>(k.kind)].count);
  }
  flagLink(FlagFindings[1], link, figures);
  if (any) raw(out, "</p>\n");
  // Findings can exist without a place to show, so the pointer is tested before it is dereferenced
  // for the command.
  if (figures.firstPlace != nullptr) {
    raw(out, "<p class=\"first-place\">To see the first place (");
    text(out, firstPlaceName(figures).c_str());
    raw(out, "): <code>");
    const std::string command = seeItCommand(f, figures, figures.firstKind, *figures.firstPlace);
    textBytes(out, command.data(), command.size());
    raw(out, "</code></p>\n");
  }
  raw(out, "</header>\n");
}

// The label and unit go into the markup unescaped, so they have to be plain words or ready markup.
// Without a unit the third cell is still written, which keeps the columns aligned.
static void factRow(ReportSink &out, const char *label, std::uint64_t value, const char *unit = "") {
  put(out, "<tr><td>%s</td><td class=\"n\">%s</td><td>%s</td></tr>\n", label, Grouped(value).p, unit);
}

void fileAndItems(ReportSink &out, const CheckFacts &f) {
  raw(out, "<h2 id=\"file\">File and items</h2>\n<div class=\"charts\">\n<table class=\"facts card\">\n");
  // When the size is not known, the same figure is labelled as the bytes read.
  factRow(out, f.sizeKnown ? "size" : "bytes read", f.size, "bytes");
  // The range is written only when there are blocks, since a first and last block mean nothing for
  // an empty selection, which reads "none" instead.
  if (f.blocksGiven && f.blocks > 0)
    put(out, "<tr><td>blocks checked</td><td class=\"n\">%s to %s</td><td></td></tr>\n",
        Grouped(static_cast<std::uint64_t>(f.firstBlock)).p, Grouped(static_cast<std::uint64_t>(lastBlock(f))).p);
  else if (f.blocksGiven)
    raw(out, "<tr><td>blocks checked</td><td class=\"n\">none</td><td></td></tr>\n");
  factRow(out, "whole blocks", static_cast<std::uint64_t>(f.blocks));
  factRow(out, "partial block", f.partialBytes, "bytes");
  if (f.checksumsKnown) {
    // Two buffers, because both texts are arguments of one call and a shared one would hold only
    // the text written last. The extra character is for the terminating null.
    char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
    put(out,
        "<tr><td>adler32</td><td class=\"n\">%s</td><td></td></tr>\n"
        "<tr><td>crc32c</td><td class=\"n\">%s</td><td></td></tr>\n",
        checksumText(adler, adler32Of(f.checksums)), checksumText(crc, f.checksums.crc32c));
  }
  // The storage's checksums are set against those of the bytes read, so the rows need both. One
  // buffer is enough here, as each row is written out before the next text is formatted.
  if (f.storage.asked && f.checksumsKnown) {
    char value[ChecksumDigits + 1];
    if (!storageCompared(f)) raw(out, "<tr><td>storage</td><td class=\"n\"></td><td>keeps no checksum</td></tr>\n");
    if (f.storage.adler32Kept)
      put(out, "<tr><td>storage adler32</td><td class=\"n\">%s</td><td%s>%s</td></tr>\n",
          checksumText(value, f.storage.adler32), storageAdler32Agrees(f) ? "" : " class=\"problem\"",
          storageAdler32Agrees(f) ? "agrees" : "differs");
    if (f.storage.crc32cKept)
      put(out, "<tr><td>storage crc32c</td><td class=\"n\">%s</td><td%s>%s</td></tr>\n",
          checksumText(value, f.storage.crc32c), storageCrc32cAgrees(f) ? "" : " class=\"problem\"",
          storageCrc32cAgrees(f) ? "agrees" : "differs");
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
  // Named codes are listed even at zero, so the table has the same rows for every file. Codes
  // without a name follow in a second pass, and only where they occur.
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) != nullptr) factRow(out, infoCodeName(code), f.codes[code], "information items");
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) == nullptr && f.codes[code] != 0)
      put(out, "<tr><td>undefined code %zu</td><td class=\"n\">%s</td><td>information items</td></tr>\n", code,
          Grouped(f.codes[code]).p);
  raw(out, "</table>\n</div>\n");
}

// Places of each kind on the page; the JSON report lists up to KeptPlaces.
static constexpr std::size_t PagePlaces = 100;

/// The row of place `p` of a finding of kind `k`: `first` is its kind's
/// first place, which has the anchor and the count.
static void placeRow(ReportSink &out, const CheckFacts &f, const ReportFigures &figures, const FindingKindInfo &k,
                     const Place &p, bool first) {
  const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
  // The three strings that depend on first build the id attribute in pieces: with the key "abc"
  // they give id="finding-abc", and for later places all are empty. An id may occur only once on a
  // page, so only one row of a kind may be passed as first.
  put(out,
      "<tr class=\"place\" data-kind=\"%s\"%s%s%s><td class=\"%s\">%s%s</td><td class=\"n\">%s</td><td "
      "class=\"n\">%s</td>",
      k.key, first ? " id=\"finding-" : "", first ? k.key : "", first ? "\"" : "", k.problem ? "problem" : "note",
      k.problem ? "problem: " : "note: ", k.name, first ? Grouped(found.count).p : "",
      Grouped(static_cast<std::uint64_t>(p.block)).p);
  // Item 0 stands for a place with no item. An empty cell is still written here and for a missing
  // module, or the later cells would slide under the wrong headings.
  if (p.item != 0)
    put(out, "<td class=\"n\">%d</td>", p.item);
  else
    raw(out, "<td></td>");
  if (hasModule(p))
    put(out, "<td class=\"n\">%u</td>", moduleOf(p));
  else
    raw(out, "<td></td>");
  put(out, "<td class=\"n\">0x%" PRIx64 "</td><td>", p.offset);
  // With no whole block at the place there is nothing for a command to show.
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

/// A row for each module flagged as `kind` says, the first with the anchor
/// and the count: its module, and why it has its flag.
static void flagRows(ReportSink &out, const CheckFacts &f, const ReportFigures &figures, const FlagFindingInfo &kind) {
  bool first = true;
  // The count in the loop's condition skips the scan when no module has this flag.
  for (std::size_t m = 0; m < ModuleCount && figures.flaggedCount(kind.flag) != 0; ++m) {
    if (f.reference.modules[m].flag != kind.flag) continue;
    char why[96];
    flagReason(f.reference.modules[m], why);
    put(out,
        "<tr class=\"place\" data-kind=\"%s\"%s%s%s><td class=\"%s\">%s%s</td><td class=\"n\">%s</td><td></td><td></td>"
        "<td class=\"n\">%zu</td><td></td><td>%s</td></tr>\n",
        kind.key, first ? " id=\"finding-" : "", first ? kind.key : "", first ? "\"" : "",
        kind.problem ? "problem" : "note", kind.problem ? "problem: " : "note: ", kind.name,
        first ? Grouped(figures.flaggedCount(kind.flag)).p : "", m, why);
    first = false;
  }
}

// Shared by the main table and the folded ones. Its seven columns have to match the cells written
// by placeRow, flagRows and the storage row.
static const char FindingsHeading[] =
    "<tr><th>finding</th><th class=\"n\">count</th><th class=\"n\">block</th><th class=\"n\">item</th>"
    "<th class=\"n\">module</th><th class=\"n\">offset</th><th>to see it</th></tr>\n";

void findings(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  raw(out, "<section id=\"findings\">\n<h2>Findings</h2>\n");
  if (figures.problems + figures.notes == 0) {
    // The empty table keeps an element of class findings on the page even when there is nothing to
    // list.
    raw(out, "<p>None: every block is whole and walked to its end.</p>\n<table class=\"findings\"></table>\n</section>\n");
    return;
  }
  // The first place of each kind, then the others of each kind folded; the
  // modules flagged bad against a reference after the other problems, those
  // warned after the other notes, as the text report has them.
  raw(out, "<table class=\"findings\">\n");
  raw(out, FindingsHeading);
  // A storage mismatch concerns the whole file, so its count is fixed at 1 and its place cells
  // stay empty.
  if (storageDiffers(f))
    put(out,
        "<tr class=\"place\" data-kind=\"%s\" id=\"finding-%s\"><td class=\"problem\">problem: %s</td>"
        "<td class=\"n\">1</td><td></td><td></td><td></td><td></td><td>the storage keeps another checksum than "
        "the bytes read give: see File and items</td></tr>\n",
        StorageDiffersKey, StorageDiffersKey, StorageDiffersName);
  for (const FindingKindInfo &k : FindingKinds) {
    // The same test as in verdict, so the rows come in the order of the summary's links.
    if (!k.problem && (&k == FindingKinds || (&k)[-1].problem)) flagRows(out, f, figures, FlagFindings[0]);
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    // places[0] may be read only when a place was kept.
    if (found.kept != 0) placeRow(out, f, figures, k, found.places[0], true);
  }
  flagRows(out, f, figures, FlagFindings[1]);
  raw(out, "</table>\n");
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    // A single place is already in the table above.
    if (found.count <= 1) continue;
    // shown includes the first place, which is not repeated here. With a count of 250 and at least
    // 100 places kept, shown is 100: the line says 249 more places, the next 99 here, and the loop
    // writes indexes 1 to 99.
    const std::size_t shown = std::min(found.kept, PagePlaces);
    put(out, "<details class=\"places\" data-kind=\"%s\"><summary>%s: %s more %s", k.key, k.name,
        Grouped(found.count - 1).p, found.count == 2 ? "place" : "places");
    if (shown > 1 && found.count > shown)
      put(out, ", the next %s here (the JSON report lists up to %s)", Grouped(shown - 1).p, Grouped(KeptPlaces).p);
    else if (found.count > shown)
      put(out, " (the JSON report lists up to %s)", Grouped(KeptPlaces).p);
    raw(out, "</summary>\n");
    if (shown > 1) {
      raw(out, "<table class=\"findings\">\n");
      raw(out, FindingsHeading);
      for (std::size_t i = 1; i < shown; ++i) placeRow(out, f, figures, k, found.places[i], false);
      raw(out, "</table>\n");
    }
    raw(out, "</details>\n");
  }
  raw(out, "</section>\n");
}

}  // namespace html
