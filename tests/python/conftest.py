# Paths of the build, from the ctest entry: TRELVAN_FW_DIR (firmware build)
# and TRELVAN_SIM (the trelvan-sim executable). The trelvan_sim package comes
# from PYTHONPATH (the build's python/ or an install).
import os
import pathlib

import pytest


def _path(var):
    value = os.environ.get(var)
    if not value:
        pytest.exit(f"{var} is not set (run the suite through ctest)", returncode=2)
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def fw_dir():
    return _path("TRELVAN_FW_DIR")


@pytest.fixture(scope="session")
def sim_exe():
    return _path("TRELVAN_SIM")


@pytest.fixture(scope="session")
def example_elf(fw_dir):
    return fw_dir / "Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf"


@pytest.fixture(scope="session")
def shell_elf(fw_dir):
    return fw_dir / "tests/firmware/scenario_test/scenario_test.elf"


@pytest.fixture
def shell(shell_elf):
    import trelvan_sim

    b = trelvan_sim.Board(shell_elf)
    b.expect("ready\r\n", timeout=0.1)
    b.expect("uart1 ready\r\n", timeout=0.1, uart=1)
    return b
