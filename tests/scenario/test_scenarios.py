# trelvan-sim test: scenario files on the scenario shell image, the report of
# a failed step, the JUnit file (read by xml.etree), malformed scenarios.
import os
import pathlib
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

HERE = pathlib.Path(__file__).parent
SIM = os.environ.get("TRELVAN_SIM")
FW = os.environ.get("TRELVAN_FW_DIR")
if not SIM or not FW:
    pytest.exit("TRELVAN_SIM and TRELVAN_FW_DIR must be set (run the suite through ctest)", returncode=2)
SHELL = pathlib.Path(FW) / "tests/firmware/scenario_test/scenario_test.elf"
EXAMPLE = pathlib.Path(FW) / "Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf"


def run_test(*args):
    return subprocess.run([SIM, "test", *map(str, args)], capture_output=True, text=True, timeout=120)


def test_shell_scenario_passes(tmp_path):
    junit = tmp_path / "shell.xml"
    r = run_test(HERE / "shell.yaml", "--image", SHELL, "--junit", junit)
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.fullmatch(r"scenario shell: 18 passed, 0 failed, 0 skipped \([\d.]+ s virtual\)\n", r.stdout)
    suite = ET.parse(junit).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures"), suite.get("skipped")) == ("18", "0", "0")
    assert [c.get("name") for c in suite.findall("testcase")][:2] == [
        '1: wait-serial "ready\\r\\n"', '2: wait-serial "uart1 ready"']


def test_failing_step_is_one_line_with_its_place_and_time(tmp_path):
    junit = tmp_path / "fails.xml"
    r = run_test(HERE / "shell_fails.yaml", "--image", SHELL, "--junit", junit)
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    failure = [l for l in lines if "failed at" in l]
    assert len(failure) == 1
    m = re.fullmatch(re.escape(f"{HERE / 'shell_fails.yaml'}:8: step 4 (wait-pin PF3 low) failed at ") +
                     r"(\d+\.\d{6}) s: PF3 \(LED\) not low within 0.2 s", failure[0])
    assert m, failure[0]
    assert "  | count 1" in lines  # the console's last lines follow
    assert lines[-1].startswith("scenario shell-fails: 3 passed, 1 failed, 2 skipped")

    suite = ET.parse(junit).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures"), suite.get("skipped")) == ("6", "1", "2")
    cases = suite.findall("testcase")
    assert [c.get("line") for c in cases] == ["5", "6", "7", "8", "9", "10"]
    fail = cases[3].find("failure")
    assert fail.get("message") == f"PF3 (LED) not low within 0.2 s at {m.group(1)} s"
    assert "count 1" in fail.text
    # The wait took its whole timeout, and the run ended with it.
    assert float(cases[3].get("time")) == pytest.approx(0.2, abs=1e-6)
    assert suite.get("time") == m.group(1)
    assert all(c.find("skipped") is not None for c in cases[4:])


def test_keep_going_runs_the_rest(tmp_path):
    r = run_test(HERE / "shell_fails.yaml", "--image", SHELL, "--keep-going")
    assert r.returncode == 1
    assert "3 passed, 1 failed, 2 skipped" not in r.stdout
    assert "5 passed, 1 failed, 0 skipped" in r.stdout


def test_fail_text_option_ends_the_run_where_it_is_printed(tmp_path):
    sc = tmp_path / "typo.yaml"
    sc.write_text('steps:\n  - write-serial: "lde on\\r"\n  - delay: 1\n  - expect-pin: {pin: LED, value: 0}\n')
    r = run_test(sc, "--image", SHELL, "--fail-text", "unknown command")
    assert r.returncode == 1
    m = re.search(r":3: step 2 \(delay 1 s\) failed at ([\d.]+) s: the output showed the fail text 'unknown command'",
                  r.stdout)
    assert m, r.stdout
    assert float(m.group(1)) < 0.01
    assert "1 passed, 1 failed, 1 skipped" in r.stdout


def test_image_relative_to_the_scenario_and_symbol_eflash(tmp_path):
    (tmp_path / "fw.elf").symlink_to(EXAMPLE)
    sc = tmp_path / "example.yaml"
    sc.write_text("image: fw.elf\ntimeout: 2\nsteps:\n"
                  "  - wait-serial: backup erase program ok\n"
                  "  - expect-eflash: {address: 0x10000, bytes: [0xC9, 0xCA, 0xCB]}\n"
                  "  - expect-eflash: {address: 0x10000, hex: c9cacbcc cd}\n"
                  "  - expect-eflash: {symbol: g_txBuffer, text: x}\n")
    r = run_test(sc)
    assert r.returncode == 1
    # The buffer is in SRAM: the step says so instead of reading eflash.
    assert ":7: step 4 (expect-eflash g_txBuffer (1 bytes)) failed" in r.stdout
    assert "not inside the eflash" in r.stdout
    assert "3 passed, 1 failed" in r.stdout


# Malformed scenarios: (content, line, message); each is one line on
# standard error and exit 2, before anything runs.
MALFORMED = [
    ("steps:\n  - wait-serial: {text: a, timout: 1}\n", 2, "wait-serial: unknown argument 'timout'"),
    ("steps:\n  - press\n  - wait-seral: a\n", 3, "unknown step 'wait-seral'"),
    ("steps:\n  - delay: 5 parsecs\n", 2, "delay: time: not a time: '5 parsecs'"),
    ("steps:\n  - wait-pin: {pin: PB2, value: 1}\n", 2, "wait-pin: no pin 'PB2'"),
    ("steps:\n  - expect-pin: {pin: LED, value: on}\n", 2, "expect-pin: value: not a level: 'on'"),
    ("steps:\n  - wait-serial: {regex: 'a(b'}\n", 2, "wait-serial: bad regex 'a(b'"),
    ("steps:\n  - wait-serial: {text: a, regex: b}\n", 2, "wait-serial: give either text or regex"),
    ("steps:\n  - expect-eflash: {address: 0x50000, hex: '00'}\n", 2, "address: 0x50000 is outside 0..327679"),
    ("steps:\n  - write-serial: {bytes: [1, 256]}\n", 2, "write-serial: bytes: not a byte: '256'"),
    ("steps:\n  - expect-exit: {status: 0, timeout: -1}\n", 2, "timeout: not a time: '-1'"),
    ("name: x\nstep:\n  - press\n", 2, "unknown key 'step'"),
    ("name: x\n", 1, "no 'steps'"),
    ("steps: []\n", 1, "steps: expected a list of steps"),
    ("steps:\n  - wait-serial: [a\n", 3, ""),  # a YAML syntax error, at its line
    ("steps:\n  - {press: , release: }\n", 2, "a step is one kind and its arguments"),
    ("steps:\n  - wait-serial: ready\n    timeout: 2\n", 2, "the arguments in a map under the kind"),
]


@pytest.mark.parametrize("content, line, message", MALFORMED)
def test_malformed_scenario(tmp_path, content, line, message):
    sc = tmp_path / "bad.yaml"
    sc.write_text(content)
    r = run_test(sc, "--image", SHELL)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.count("\n") == 1, r.stderr
    assert r.stderr.startswith(f"trelvan-sim test: {sc}:{line}: "), r.stderr
    assert message in r.stderr


def test_bad_command_lines(tmp_path):
    sc = tmp_path / "ok.yaml"
    sc.write_text("steps:\n  - press\n")
    for args, message in [
        ([sc], "nothing to run: give 'image:' in the scenario or --image FILE"),
        ([tmp_path / "absent.yaml"], "absent.yaml"),
        ([sc, "--image", SHELL, "--fail-text", ""], "--fail-text: an empty text"),
        ([sc, "--image", SHELL, "--junit", tmp_path / "no/such/dir/j.xml"], "j.xml"),
    ]:
        r = run_test(*args)
        assert r.returncode == 2, (args, r.stdout, r.stderr)
        assert message in r.stderr and r.stderr.count("\n") == 1, r.stderr


def test_cycle_and_stack_budgets(tmp_path):
    # measure_known: leaf(10) takes 31 cycles a call, 3100 in all, with SysTick apart.
    known = pathlib.Path(FW) / "tests/firmware/measure_test/measure_known.elf"
    sc = tmp_path / "budgets.yaml"
    sc.write_text(f"image: {known}\nsteps:\n"
                  "  - measure\n"
                  "  - expect-exit: 0\n"
                  "  - expect-cycles: {function: leaf, max: 3100}\n"
                  "  - expect-cycles: {function: leaf, max: 31, per-call: true}\n"
                  "  - expect-stack: 4096\n"
                  "  - expect-cycles: {function: caller, max: 3502}\n"
                  "  - expect-stack: 8\n")
    r = run_test(sc)
    assert r.returncode == 1, r.stdout + r.stderr
    # The firmware has ended: a failed step leaves nothing more to run.
    assert "5 passed, 1 failed, 1 skipped" in r.stdout
    assert ":8: step 6 (expect-cycles caller <= 3502) failed" in r.stdout
    assert "cycle budget passed: caller took 3503 cycles in all, budget 3502" in r.stdout
