"""The virtual TRELVAN board for Python tests.

    board = Board("EFLASH_Base.elf")        # loaded and reset
    board.expect(r"erase time:(\\d+) ms")    # waits in virtual time
    board.write("stat\\r")                   # typed into UART2
    board.press(); board.run_for(0.05); board.release()
    assert board.pin("LED").level == 0
    assert board.read32("g_ticks") > 0

Every wait (expect, wait_pin, expect_exit, run_for) counts the board's
virtual time: nothing depends on how fast the host is, and a test replays
exactly. A wait that does not see what it expects raises StepFailed (an
AssertionError) naming what was expected, the virtual time and the
console's last lines. Bad input (a missing file, an unknown pin or
register, an address outside memory) raises Error.

Patterns are ECMAScript regular expressions (C++ std::regex): \\d, \\s,
groups, alternation and lookahead work as in Python's re; named groups and
inline flags do not.
"""

import struct as _struct

from . import _board
from ._board import __version__
from ._board import DEFAULT_TIMEOUT, EFLASH_BASE, EFLASH_SIZE, REGISTERS, SRAM_BASE, SRAM_SIZE, Error, StepFailed

StepFailed.__module__ = Error.__module__ = __name__  # as users name them

__all__ = ["Board", "Match", "Pin", "Symbol", "Error", "StepFailed", "step_kinds", "EFLASH_BASE", "EFLASH_SIZE",
           "SRAM_BASE", "SRAM_SIZE", "REGISTERS", "DEFAULT_TIMEOUT"]


def step_kinds():
    """The scenario step kinds Board.step() takes, as in a scenario file."""
    return _board.step_kinds()


def _text(data):
    return data.decode("utf-8", errors="replace")


def _bytes(data):
    if isinstance(data, str):
        return data.encode("utf-8")
    return bytes(data)


class Match:
    """What expect() found: group(0) is the whole match, as bytes for a
    bytes pattern and str otherwise; seconds is the virtual time at which the
    board stopped on it."""

    def __init__(self, groups, seconds, as_text):
        self._groups = [(_text(g) if as_text else g) if g is not None else None for g in groups]
        self.seconds = seconds

    def group(self, *indices):
        if not indices:
            return self._groups[0]
        if len(indices) == 1:
            return self._groups[indices[0]]
        return tuple(self._groups[i] for i in indices)

    def groups(self):
        return tuple(self._groups[1:])

    def __getitem__(self, index):
        return self._groups[index]

    def __repr__(self):
        return f"<trelvan_sim.Match {self._groups[0]!r} at {self.seconds:.6f} s>"


class Symbol:
    """A symbol of the ELF image: its address (Thumb bit clear), size and
    whether it is a function."""

    def __init__(self, name, address, size, function):
        self.name, self.address, self.size, self.function = name, address, size, function

    def __int__(self):
        return self.address

    __index__ = __int__

    def __repr__(self):
        return f"<trelvan_sim.Symbol {self.name} at 0x{self.address:08X}, {self.size} bytes>"


class Pin:
    """A GPIO pin by name ("PF3", "LED", "PC13", "BUTTON"): its level as the
    chip sees it, and an outside driver."""

    def __init__(self, board, name):
        self._board = board
        self.name = _board.Session.pin_name(name)  # checks the name

    @property
    def level(self):
        """1 when the pin is high, 0 when it is low."""
        return int(self._board._s.pin_level(self.name))

    def drive(self, level):
        """Drives the pin from outside, high (1) or low (0), until released."""
        self._board._s.set_pin(self.name, bool(level))

    def release(self):
        """Lets the pin go: it shows what the chip makes of it again."""
        self._board._s.release_pin(self.name)

    def wait(self, level, timeout=DEFAULT_TIMEOUT):
        """Runs until the pin is at `level` (at once if it is)."""
        __tracebackhide__ = True  # pytest shows the caller's line
        self._board._s.wait_pin(self.name, bool(level), float(timeout))

    def __repr__(self):
        return f"<trelvan_sim.Pin {self.name} {'high' if self.level else 'low'}>"


class Board:
    """One virtual TRELVAN board, with an image loaded and the core reset.

    image: an ELF image (its symbols are then known) or a raw eflash image
    (320 KB); eflash: a raw eflash image loaded before `image`; seed: the
    seed of the board's random sources; strict_eflash: an eflash access
    during an erase or program is a bus error; reset: reset the core once
    loaded (default True)."""

    def __init__(self, image=None, *, eflash=None, seed=0x7E1FA, strict_eflash=False, reset=True):
        self._s = _board.Session(int(seed), bool(strict_eflash))
        if eflash is not None:
            self._s.load_eflash(str(eflash))
        if image is not None:
            self._s.load(str(image))
        if reset:
            self.reset()

    # ---- images ----
    def load(self, path):
        """Loads an ELF image or a raw eflash image (told apart by content)."""
        self._s.load(str(path))

    def reset(self):
        """Core reset: the models too; the console history stays."""
        self._s.reset()

    def symbol(self, name):
        """The ELF image's symbol `name` (Error if there is none)."""
        address, size, function = self._s.symbol(name)
        return Symbol(name, address, size, function)

    @property
    def symbols(self):
        """Every symbol of the ELF image, by name."""
        return {n: Symbol(n, *v) for n, v in self._s.symbols().items()}

    def _address(self, where):
        return self.symbol(where).address if isinstance(where, str) else int(where)

    # ---- running ----
    def run_for(self, seconds):
        """Runs `seconds` of virtual time (less when the firmware exits).
        A fault or a fail text raises StepFailed."""
        __tracebackhide__ = True  # pytest shows the caller's line
        self._s.run_for(float(seconds))

    def expect(self, pattern, timeout=DEFAULT_TIMEOUT, uart=2):
        """Runs until UART `uart`'s output matches `pattern` (a regex, str or
        bytes), at most `timeout` virtual seconds, and returns the Match.

        Output is searched from the end of the previous match on that UART,
        so text printed before this call counts and nothing is seen twice.
        The board stops right after the byte that completes the match."""
        __tracebackhide__ = True  # pytest shows the caller's line
        as_text = isinstance(pattern, str)
        groups, seconds = self._s.wait_serial(_bytes(pattern), False, float(timeout), int(uart))
        return Match(groups, seconds, as_text)

    def expect_exact(self, text, timeout=DEFAULT_TIMEOUT, uart=2):
        """expect() for a literal text."""
        __tracebackhide__ = True  # pytest shows the caller's line
        as_text = isinstance(text, str)
        groups, seconds = self._s.wait_serial(_bytes(text), True, float(timeout), int(uart))
        return Match(groups, seconds, as_text)

    def write(self, data, uart=2):
        """Types `data` (str as UTF-8, or bytes) into UART `uart`: the bytes
        arrive one frame time apart at the UART's baud rate."""
        self._s.write_serial(_bytes(data), int(uart))

    def press(self):
        """Holds the board's button (PC13) down."""
        self._s.press()

    def release(self):
        """Lets the button go."""
        self._s.release()

    def pin(self, name):
        """The pin `name`: "PF3", "LED", "PC13", "BUTTON", ..."""
        return Pin(self, name)

    def expect_pin(self, name, level):
        """StepFailed unless pin `name` is at `level` now."""
        __tracebackhide__ = True  # pytest shows the caller's line
        self._s.expect_pin(name, bool(level))

    def wait_pin(self, name, level, timeout=DEFAULT_TIMEOUT):
        """Runs until pin `name` is at `level`, at most `timeout` seconds."""
        __tracebackhide__ = True  # pytest shows the caller's line
        self._s.wait_pin(name, bool(level), float(timeout))

    def expect_eflash(self, where, data):
        """StepFailed unless the eflash holds `data` at `where` (an address
        or a symbol name)."""
        __tracebackhide__ = True  # pytest shows the caller's line
        address = self._address(where)
        self._s.expect_eflash(address, _bytes(data), f"eflash at 0x{address:08X}")

    def expect_exit(self, status=0, timeout=DEFAULT_TIMEOUT):
        """Runs until the firmware exits (semihosting), at most `timeout`;
        StepFailed unless its status is `status`."""
        __tracebackhide__ = True  # pytest shows the caller's line
        self._s.expect_exit(int(status), float(timeout))

    def add_fail_text(self, text):
        """Output (any UART) that fails the test at once when it appears."""
        self._s.add_fail_text(str(text))

    def step(self, kind, args=None, timeout=DEFAULT_TIMEOUT):
        """Runs one scenario step as a scenario file writes it:
        step("wait-serial", {"regex": "idle \\\\d"}), step("delay", "10ms").
        `timeout` is the default of the waits."""
        __tracebackhide__ = True  # pytest shows the caller's line
        self._s.step(kind, args, float(timeout))

    @property
    def exit_status(self):
        """The firmware's semihosting exit status, None while it has not exited."""
        e = self._s.ending()
        return e[1] if e is not None and e[0] else None

    @property
    def ended(self):
        """None while the firmware runs, else how it ended (text)."""
        e = self._s.ending()
        if e is None:
            return None
        return f"exit {e[1]}" if e[0] else e[2]

    # ---- output ----
    @property
    def console(self):
        """Everything the console (UART2 and semihosting) printed, as text."""
        return _text(self._s.console())

    def serial(self, uart=2):
        """Everything UART `uart` transmitted, as bytes."""
        return self._s.serial(int(uart))

    def unmatched(self, uart=2):
        """UART `uart`'s output after the last match, as bytes."""
        return self._s.unmatched(int(uart))

    def console_tail(self, lines=8):
        return self._s.console_tail(int(lines))

    # ---- memory and registers ----
    def read_mem(self, where, length):
        """`length` bytes at an address or symbol (eflash or SRAM)."""
        return self._s.read_mem(self._address(where), int(length))

    def write_mem(self, where, data):
        """Writes bytes at an address or symbol. Eflash is written as a
        debugger loads it, past the controller."""
        self._s.write_mem(self._address(where), bytes(data))

    def read8(self, where):
        return self.read_mem(where, 1)[0]

    def read16(self, where):
        return _struct.unpack("<H", self.read_mem(where, 2))[0]

    def read32(self, where):
        return _struct.unpack("<I", self.read_mem(where, 4))[0]

    def write8(self, where, value):
        self.write_mem(where, _struct.pack("<B", value))

    def write16(self, where, value):
        self.write_mem(where, _struct.pack("<H", value))

    def write32(self, where, value):
        self.write_mem(where, _struct.pack("<I", value))

    def reg(self, name):
        """A core register by name (trelvan_sim.REGISTERS)."""
        return self._s.reg(name)

    def set_reg(self, name, value):
        self._s.set_reg(name, int(value) & 0xFFFFFFFF)

    @property
    def regs(self):
        return {n: self._s.reg(n) for n in REGISTERS}

    @property
    def pc(self):
        return self._s.pc()

    @property
    def eflash(self):
        """The whole eflash array (320 KB) as bytes."""
        return self._s.eflash()

    def save_eflash(self, path):
        """Writes the eflash array to `path` (replaced atomically)."""
        self._s.save_eflash(str(path))

    # ---- figures ----
    @property
    def instructions(self):
        return self._s.instructions()

    @property
    def cycles(self):
        return self._s.cycles()

    @property
    def seconds(self):
        """Virtual time since power-on."""
        return self._s.seconds()

    @property
    def core_clock_hz(self):
        return self._s.core_clock_hz()

    @property
    def stack_low_water(self):
        """The lowest main and process stack pointers reached since reset
        (msp, psp); None for a stack not used."""
        return self._s.stack_low_water()

    def stats(self):
        """The figures `trelvan-sim run --stats` prints, and the stacks' low-water marks."""
        msp, psp = self.stack_low_water
        return {"instructions": self.instructions, "cycles": self.cycles, "seconds": self.seconds,
                "msp_low": msp, "psp_low": psp}

    # ---- state ----
    def save(self):
        """The whole state (board and waits), to restore() later on this board."""
        return self._s.save()

    def restore(self, state):
        self._s.restore(state)
