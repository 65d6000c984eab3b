"""Loaded by the fork server a local cluster's workers are forked from, and
only there: the server, and so every worker, leaves the campaign's session,
so that a Ctrl-C at the terminal reaches the campaign alone, which ends its
workers in order (each would print its own KeyboardInterrupt). Only
distributed's errors are told there too, unless the campaign is verbose."""
import logging
import os

if os.environ.get("OXELCHECK_CAMPAIGN_VERBOSE") != "1":
    logging.getLogger("distributed").setLevel(logging.ERROR)
try:
    os.setsid()
except PermissionError:  # a process group leader already: it stays
    pass
