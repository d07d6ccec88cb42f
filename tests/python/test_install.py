# The installed kit as a user meets it: `cmake --install` into a scratch
# prefix, then the module imported from there alone, the pytest plugin
# loaded through its entry point, and a host C++ program built with
# find_package(TrelvanSim) against the installed headers and libraries.
import os
import pathlib
import subprocess
import sys

import pytest

BUILD = pathlib.Path(os.environ["TRELVAN_BUILD_DIR"])
FW = pathlib.Path(os.environ["TRELVAN_FW_DIR"])
EXAMPLE = FW / "Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf"
HERE = pathlib.Path(__file__).parent
SITE = f"lib/python3.{sys.version_info[1]}/dist-packages"  # under the prefix


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(p)], check=True, capture_output=True)
    return p


def installed_env(prefix):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(prefix / SITE)
    return env


def test_layout(prefix):
    for path in ["bin/trelvan-sim", "lib/libtrelvan_sim.a", "lib/libtrelvan_scenario.a",
                 "lib/cmake/TrelvanSim/TrelvanSimConfig.cmake", "include/trelvan/sim/board.h",
                 "include/trelvan/sim/models/gpio.h", "include/trelvan/sim/models/pins.h",
                 "include/trelvan/sim/scenario/session.h", f"{SITE}/trelvan_sim/__init__.py",
                 f"{SITE}/trelvan_sim/pytest_plugin.py"]:
        assert (prefix / path).is_file(), path
    assert list((prefix / SITE).glob("trelvan_sim/_board.cpython-*.so"))
    [dist] = (prefix / SITE).glob("trelvan_sim-*.dist-info")
    assert "trelvan_sim = trelvan_sim.pytest_plugin" in (dist / "entry_points.txt").read_text()


def test_default_prefix_is_on_pythons_path():
    # make install's default prefix needs no PYTHONPATH.
    import site

    assert f"/usr/local/{SITE}" in site.getsitepackages()


def test_module_and_plugin_from_the_prefix(prefix, tmp_path):
    env = installed_env(prefix)
    where = subprocess.run(["/usr/bin/python3", "-c", "import trelvan_sim; print(trelvan_sim.__file__)"],
                           env=env, capture_output=True, text=True, check=True, cwd=tmp_path).stdout
    assert where.startswith(str(prefix))
    (tmp_path / "test_it.py").write_text("def test_it(board):\n    board.expect('program ok')\n")
    r = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        f"--trelvan-image={EXAMPLE}", "test_it.py"], env=env, capture_output=True, text=True,
                       cwd=tmp_path)
    assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout + r.stderr


def test_cxx_program_on_the_installed_board(prefix, tmp_path):
    build = tmp_path / "build"
    flags = os.environ.get("TRELVAN_SANITIZE_FLAGS", "")  # a sanitizer build's libraries need its runtime
    subprocess.run(["cmake", "-S", str(HERE / "cxx_user"), "-B", str(build), f"-DCMAKE_PREFIX_PATH={prefix}",
                    f"-DCMAKE_CXX_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j4"], check=True, capture_output=True)
    r = subprocess.run([str(build / "cxx_user"), str(EXAMPLE)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # The same figures as the build's Python module on the same image.
    import trelvan_sim

    b = trelvan_sim.Board(EXAMPLE)
    m = b.expect(r"erase time:(\d+) ms", timeout=2)
    led = b.pin("PF3").level
    assert r.stdout == f"erase {m.group(1)} ms at {m.seconds:.6f} s, {b.instructions} instructions, LED pin {led}\n"
