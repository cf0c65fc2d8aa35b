# Paths the test command hands over: the command-line program, the example rasters and the
# reference runs.
import os
import pathlib

import pytest


def _path(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} is not set; run these tests through ctest")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def cli():
    return _path("HILVAN_CLI")


@pytest.fixture(scope="session")
def examples():
    return _path("HILVAN_EXAMPLES")


@pytest.fixture(scope="session")
def golden():
    return _path("HILVAN_GOLDEN")


@pytest.fixture(scope="session")
def empty_settings(tmp_path_factory):
    # The command line reads the user's settings file unless given one; the comparisons name
    # every option, and this keeps them from creating the user's file.
    path = tmp_path_factory.mktemp("settings") / "HILVAN.ini"
    path.write_text("")
    return path
