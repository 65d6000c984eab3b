// The signals that end a followed or watched run in order; the state a
// signal handler reaches, all of it, is listed in signals.h.
#include "cli/signals.h"

#include <signal.h>
#include <sys/time.h>

#include "io/output_buffer.h"

// Set by the handler of the signals that end the run: a signal handler
// can reach nothing else.
static volatile sig_atomic_t Interrupted = 0;

// After the signal the output has this long to go out; then it is given
// up, and looked at again this often, so that a write that began just as
// the time ran out is broken too.
static constexpr long GraceMicroseconds = 1000000;
static constexpr long AgainMicroseconds = 200000;

static void onSignal(int) {
  if (Interrupted) {
    OutputAbandoned = 1;  // a second signal: at once
    return;
  }
  Interrupted = 1;
  OutputEnding = 1;
  const itimerval grace = {{0, AgainMicroseconds}, {GraceMicroseconds / 1000000, GraceMicroseconds % 1000000}};
  setitimer(ITIMER_REAL, &grace, nullptr);
}

static void onGraceOver(int) { OutputAbandoned = 1; }

void endInOrderOnSignals() {
  Interrupted = 0;
  // No SA_RESTART: a wait or a write that a signal breaks returns at once.
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = onGraceOver;
  sigaction(SIGALRM, &action, nullptr);
}

bool endingSignalCame() { return Interrupted != 0; }

void signalsAsBefore() {
  // What is left to write after the run (the summary, the report) has what
  // is left of the grace.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}
