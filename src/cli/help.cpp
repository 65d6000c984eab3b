/*
 * Answers the command lines that touch no run file: the short usage message, the full help and the
 * version. Help and version go through the shared output buffer and end in one common step that
 * flushes it and turns the result into the exit status. The usage message bypasses that buffer and
 * goes to standard error, so standard output gets nothing from it.
 */
#include "cli/help.h"

#include "io/errors.h"
#include "io/exit_status.h"
#include "io/output_buffer.h"
#include "oxelcheck_version.h"

// The message is passed as one list of pieces with `name` between them, and the status is
// ExitUsage whether or not the write succeeds.
int Usage(const char *name) {
  writeToStandardError({"Usage\n", name, " -f [file path name]\n\tfile path name is file name used to read data\n"});
  return ExitUsage;
}

// A raw string: line breaks and indentation print exactly as typed, and a closing parenthesis
// followed by a double quote would end it early. Ranges, defaults and exit statuses are plain text
// here, so a change to one in the code, such as ExitProblems (2), must be repeated by hand.
static const char Help[] = R"(Usage: oxelcheck [-f PATH] [OPTION]...
List an OXEL run file, or check it and report what is wrong and where.
PATH is OXEL.dat in the working directory unless -f (or /f) names it.

  -f PATH            the run file (a pipe or FIFO works too), or a URL:
                     root://, xroot://, http:// or https://
  --check            check the file and print a short report instead of the
                     listing; exit status 2 if it found a problem
  --json             with --check: the report as one JSON document
  --modules          with --check: every module's tables in the report, however
                     many modules (past 16, the report summarises them)
  --html=FILE        with --check: also write the report as an HTML page
  --hdf5=FILE        write every item as column tables in the HDF5 file FILE
                     (with --check, in the same pass as the report)
  --hdf5-compression=LEVEL
                     deflate level of the HDF5 file, 0 (none) to 9; 1 by default
  --no-checksums     with --check or --hdf5: no adler32 and crc32c of the file
  --blocks=N[-M]     only blocks N to M, numbered from 1; N- goes to the end
  --follow           at the end of the file, wait for it to grow (a run still
                     being written) until interrupted
  --progress         show progress on standard error; --no-progress never
                     (by default the check shows it on a terminal)
  --threads=N        check with N threads (default: as many as help)
  --reference=REF    with --check: flag each module good, warn or bad against
                     REF, the --check --json report of an earlier good run
  --tick=NS          with --check: a SYNC100 time step lasts NS nanoseconds
                     (an assumption; 10 by default, a 100 MHz clock)
  --every=SECONDS    with --check: while it runs, rewrite the page and write
                     a JSON line this often (0.2 to 3600), with the alarms
  --timeout=SECONDS  a URL's storage that does not answer within SECONDS
                     (1 to 3600, 60 by default) ends the run
  --help             show this help
  --version          show the version

Exit status: 0 done (the check found no problem), 1 malformed command line,
2 the check found a problem, 16 the file (or the reference) could not be
opened or read, 17 the output could not be written; for a URL, 18 the
storage could not be reached, 19 it refused access, 20 it was lost, 21 it
did not answer within the timeout.

The manual: man oxelcheck
)";

/// Writes out the buffer: the status, or ExitWriteFailed.
static int finished() {
  // Flushed before the test, since a write error on text still in the buffer shows only once it is
  // written out.
  flushOutput();
  return outputFailed() ? ExitWriteFailed : ExitOk;
}

int writeHelp() {
  outputText(Help);
  return finished();
}

// Three pieces make one line; a failure in writing them is looked for once, at the end.
int writeVersion() {
  outputText("oxelcheck ");
  outputText(OxelcheckVersion);
  outputText("\n");
  return finished();
}
