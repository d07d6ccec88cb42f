"""pytest plugin: a `board` fixture, a fresh trelvan_sim.Board per test.

Loaded by itself once the package is installed (entry point pytest11), or
with `-p trelvan_sim.pytest_plugin`.

    pytest --trelvan-image build/.../EFLASH_Base.elf

    def test_first_run(board):
        board.expect("erase ok")

Options (each also an ini setting, trelvan_image and so on, relative to the
ini file): --trelvan-image (ELF or eflash image), --trelvan-eflash (eflash
image loaded first), --trelvan-seed, --trelvan-fail-text (repeatable). A test
overrides them with @pytest.mark.trelvan(image=..., eflash=..., seed=...,
fail_text=[...]). A failing test's report shows the console's last lines.
"""

import os

import pytest

_OPTIONS = [
    ("image", "ELF or eflash image the board fixture loads"),
    ("eflash", "eflash image the board fixture loads before the image"),
    ("seed", "seed of the board's random sources"),
]


def pytest_addoption(parser):
    group = parser.getgroup("trelvan-sim", "the virtual TRELVAN board")
    for name, help_text in _OPTIONS:
        group.addoption(f"--trelvan-{name}", dest=f"trelvan_{name}", default=None, help=help_text)
        parser.addini(f"trelvan_{name}", help_text, default=None)
    group.addoption("--trelvan-fail-text", dest="trelvan_fail_text", action="append", default=[],
                    help="output that fails a test at once; repeatable")
    parser.addini("trelvan_fail_text", "output that fails a test at once, one a line", type="linelist", default=[])


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "trelvan(image=None, eflash=None, seed=None, fail_text=()): board fixture settings of this test")


def _setting(request, name):
    marker = request.node.get_closest_marker("trelvan")
    if marker is not None and name in marker.kwargs:
        return marker.kwargs[name]
    value = request.config.getoption(f"trelvan_{name}")
    if value is not None:
        return value
    value = request.config.getini(f"trelvan_{name}")
    if value and name in ("image", "eflash"):
        return os.path.join(str(request.config.rootpath), value)
    return value or None


@pytest.fixture
def board(request):
    """A trelvan_sim.Board with the configured image loaded and reset."""
    import trelvan_sim

    image = _setting(request, "image")
    eflash = _setting(request, "eflash")
    if image is None and eflash is None:
        pytest.fail("board fixture: no image: give --trelvan-image, the ini setting trelvan_image "
                    "or @pytest.mark.trelvan(image=...)", pytrace=False)
    seed = _setting(request, "seed")
    kwargs = {} if seed is None else {"seed": int(seed, 0) if isinstance(seed, str) else int(seed)}
    b = trelvan_sim.Board(image, eflash=eflash, **kwargs)
    marker = request.node.get_closest_marker("trelvan")
    texts = list(request.config.getoption("trelvan_fail_text")) + list(request.config.getini("trelvan_fail_text"))
    if marker is not None:
        texts += list(marker.kwargs.get("fail_text", ()))
    for text in texts:
        b.add_fail_text(text)
    request.node._trelvan_board = b
    yield b


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    b = getattr(item, "_trelvan_board", None)
    if b is None:
        return
    if report.failed and call.when == "call":
        tail = b.console_tail(20)
        report.sections.append(("trelvan-sim console", f"at {b.seconds:.6f} s virtual\n{tail}"))
    if call.when == "teardown":
        del item._trelvan_board  # a board holds its memories: one at a time
