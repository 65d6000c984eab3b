"""Loaded by the fork server a local cluster's workers are forked from, and
only there: the server, and so every worker, leaves the campaign's session,
so that a Ctrl-C at the terminal reaches the campaign alone, which ends its
workers in order (each would print its own KeyboardInterrupt). distributed's
own log lines stay untold there too, unless the campaign is verbose."""
import logging
import os

if os.environ.get("OXELCHECK_CAMPAIGN_VERBOSE") != "1":
    # Its own loggers (distributed.client, .nanny) have levels of their own:
    # its handler, which they all reach, is what is quieted.
    for handler in logging.getLogger("distributed").handlers:
        handler.setLevel(logging.CRITICAL)
try:
    os.setsid()
except PermissionError:  # a process group leader already: it stays
    pass
