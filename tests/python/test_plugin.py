# The pytest plugin, in inner pytest sessions (pytester): the board fixture
# from the command line, the ini file and the marker; a failure's report.
import pytest

pytest_plugins = ["pytester"]

SHELL_TESTS = """
import pytest

def test_ready(board):
    board.expect("ready")

def test_fails(board):
    board.write("count\\r")
    board.expect("count 1")
    board.expect("never printed", timeout=0.2)

@pytest.mark.trelvan(image=r"{example}")
def test_marker_image(board):
    board.expect("eflash test")

@pytest.mark.trelvan(fail_text=["unknown command"])
def test_fail_text(board):
    board.write("bogus\\r")
    board.run_for(0.1)
"""


@pytest.fixture
def inner(pytester, shell_elf, example_elf):
    pytester.makepyfile(test_inner=SHELL_TESTS.replace("{example}", str(example_elf)))
    return pytester


def test_fixture_from_the_command_line(inner, shell_elf):
    # The plugin comes from the package's pytest11 entry point, as installed.
    result = inner.runpytest_subprocess(f"--trelvan-image={shell_elf}")
    result.assert_outcomes(passed=2, failed=2)
    out = result.stdout.str()
    assert "trelvan-sim console" in out
    assert "/never printed/ not seen within 0.2 s" in out
    assert "fail text 'unknown command'" in out
    assert "  | count 1" in out


def test_fixture_from_the_ini_file(inner, shell_elf):
    inner.makeini(f"[pytest]\ntrelvan_image = {shell_elf}\n")
    inner.runpytest_subprocess("-k", "ready or marker").assert_outcomes(passed=2)


def test_no_image_is_a_clear_failure(inner):
    result = inner.runpytest_subprocess("-k", "ready")
    result.assert_outcomes(errors=1)
    assert "no image: give --trelvan-image" in result.stdout.str()
