// SIGINT, SIGTERM and SIGHUP during a followed or watched run (--follow,
// --every): the run ends in order, what was read is summed up. If the output
// is still blocked a second after the signal (a reader that stopped
// reading), or at a second signal, it is given up.
//
// The state of the process that a signal handler reaches, all of it (none
// else is kept below the command line):
//   - Interrupted (signals.cpp): an ending signal came; the run's observer
//     (run_observer.h) asks it, and the reads end in order.
//   - OutputEnding and OutputAbandoned (io/output_buffer.h): the run is to
//     end, so writes go out whole or not at all; the output is given up, so
//     every write that waits stops waiting.
//   - the temporary files open (io/output_file.cpp): where no run ends in
//     order, an ending signal removes each of them before the process ends.
#pragma once

/// Makes SIGINT, SIGTERM and SIGHUP end the run in order rather than at
/// once, and the grace after the first (SIGALRM) give up blocked output.
void endInOrderOnSignals();

/// True once SIGINT, SIGTERM or SIGHUP has come since endInOrderOnSignals.
bool endingSignalCame();

/// Gives the signals back their default action.
void signalsAsBefore();
