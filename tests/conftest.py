"""The suite runs its test files on as many workers as this process may use
cores (pytest-xdist's -n auto, from the test extra)."""

import os

import pytest


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    # The cores this process may run on (taskset, a CI runner's cgroup), not
    # the machine's, which is what xdist would count with psutil present.
    # PYTEST_XDIST_AUTO_NUM_WORKERS still has the last word.
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return None
    return len(os.sched_getaffinity(0))
