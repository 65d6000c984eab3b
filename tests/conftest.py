# Where CI runs (CI set, as CI systems set it), every dependency of the
# tests is installed: a test that skips there would pass on nothing, so a
# skip is a failure, of one test or of a whole file (a pytest.importorskip
# at the top). A test that may skip by the build's own nature says so with
# @pytest.mark.build_may_skip.
import os

import pytest


def _ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def pytest_configure(config):
    config.addinivalue_line("markers", "build_may_skip: the test may skip where CI runs, by the build's own nature")


def _as_failure(report, what):
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    report.outcome = "failed"
    report.longrepr = f"{what} skipped where CI runs, which has every dependency of the tests: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if _ci() and report.skipped and not hasattr(report, "wasxfail") and item.get_closest_marker("build_may_skip") is None:
        _as_failure(report, item.nodeid)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    if _ci() and report.skipped:
        _as_failure(report, collector.nodeid)
