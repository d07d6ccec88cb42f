#!/usr/bin/env python3
"""gdb-multiarch sessions against `trelvan-sim run --gdb 127.0.0.1:0`.

Each case starts a board that takes a free port and says which, runs
gdb-multiarch in batch mode with the case's commands, and checks what gdb
printed, what the board printed and how the board ended.

    gdb_sessions.py --sim SIM --fw FIRMWARE_DIR CASE
"""
import argparse
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time

GDB_TIMEOUT = 90
EXAMPLE = "Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf"
TEST_IMAGE = "tests/firmware/gdb_test/gdb_test.elf"


class Session:
    def __init__(self, sim, image, commands, board_args=()):
        board = subprocess.Popen([sim, "run", "--gdb", "127.0.0.1:0", *board_args, image],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = board.stderr.readline()
            m = re.search(r"waiting for gdb on [\d.]+:(\d+)", first)
            if not m:
                raise AssertionError(f"the board did not say where it listens: {first!r}")
            args = ["gdb-multiarch", "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
                    "-ex", "set width 0", "-ex", f"target remote 127.0.0.1:{m.group(1)}"]
            for c in commands:
                args += ["-ex", c]
            gdb = subprocess.run(args + [image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=GDB_TIMEOUT)
            self.gdb = gdb.stdout
            self.out, rest = board.communicate(timeout=30)
            self.err = first + rest
            self.status = board.returncode
        finally:
            if board.poll() is None:
                board.kill()
                board.wait()

    def show(self):
        return f"--- gdb:\n{self.gdb}\n--- board stdout:\n{self.out}\n--- board stderr:\n{self.err}"

    def expect(self, pattern, text=None):
        m = re.search(pattern, self.gdb if text is None else text, re.M)
        if not m:
            raise AssertionError(f"expected /{pattern}/\n{self.show()}")
        return m

    def section(self, name):
        """What gdb printed between `echo @@name` and the next marker."""
        m = re.search(r"^@@" + re.escape(name) + r"\n(.*?)(?=^@@|\Z)", self.gdb, re.M | re.S)
        if not m:
            raise AssertionError(f"no section {name}\n{self.show()}")
        return m.group(1)

    def state(self, name):
        """Registers, value and time printed by STATE in a section, value history numbers aside."""
        text = re.sub(r"\$\d+", "$", self.section(name))
        return text[:text.index("\n", text.index("virtual time")) + 1]

    def same(self, a, b):
        if self.state(a) != self.state(b):
            raise AssertionError(f"sections {a} and {b} differ\n{self.show()}")


def mark(name):
    return f"echo @@{name}\\n"


# A point in the spin loop of the test image, right after its first store to
# g_counter (GDB steps over the watched store itself).
AT_FIRST_COUNTER_STORE = ["break main", "continue", "set var g_mode = 3", "watch g_counter", "continue", "delete"]
# The test image with five SysTick interrupts to come.
TICKING = ["break main", "continue", "set var g_mode = 1"]
STATE = ["info all-registers", "p g_counter", "monitor time"]


def case_example(sim, fw):
    s = Session(sim, os.path.join(fw, EXAMPLE),
                ["break main", "continue", "break APP_Test", "continue", "next", "watch g_txBuffer[0]",
                 "continue", mark("A"), "p g_txBuffer[0]", "kill"])
    s.expect(r"^Breakpoint 1, main \(\)")
    s.expect(r"^Breakpoint 2, APP_Test \(\)")
    s.expect(r"Old value = 0 '\\000'\nNew value = 102 'f'")
    s.expect(r"^\$1 = 102 'f'", s.section("A"))
    # The console reached the board's standard output while debugged.
    s.expect(r"eflash test,addr:65536", s.out)


def case_next_finish_registers(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                ["break main", "continue", "next", mark("SUM"), "p g_sum", "step", "finish", mark("REGS"),
                 "info registers", "info registers s0", "p $s0", "kill"])
    s.expect(r"^\$1 = 25$", s.section("SUM"))  # next ran the whole call of add_squares
    s.expect(r"^circle_area \(r=")
    s.expect(r"^Value returned is \$\d+ = 12\.566")
    regs = s.section("REGS")
    for name in ["r0", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"]:
        s.expect(r"^" + name + r"\s+0x", regs)
    s.expect(r"^s0\s+12\.566\d*\s+\(raw 0x41490fdb\)", regs)
    s.expect(r"^\$\d+ = 12\.566", regs)


def case_interrupt_watchpoint(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                TICKING + ["watch g_ticks", "continue", "continue", "kill"])
    s.expect(r"Old value = 0\nNew value = 1\n.*in SysTick_Handler \(\)")
    s.expect(r"Old value = 1\nNew value = 2\n.*in SysTick_Handler \(\)")


def case_fault(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                ["break main", "continue", "set var g_mode = 2", "continue", mark("PC"), "x/i $pc", "continue",
                 mark("BACK"), "reverse-continue", "kill"])
    s.expect(r"bus error.*address 0x30000000")
    s.expect(r"^Program received signal SIGBUS, Bus error\.\n0x[0-9a-f]+ in main \(\)")
    s.expect(r"^=> 0x[0-9a-f]+ <main\(\)\+\d+>:\s+str\s", s.section("PC"))  # the faulting store itself
    # The handler that spins for good stops the core; from there back over the fault to main.
    s.expect(r"^Program received signal SIGSEGV", s.section("PC"))
    s.expect(r"^Breakpoint 1, main \(\)", s.section("BACK"))


def case_exit(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE), ["continue"])
    s.expect(r"exited with code 031\]")  # 25, as GDB prints it
    if s.status != 25:
        raise AssertionError(f"board status {s.status}, expected 25\n{s.show()}")


def case_time_limit(sim, fw):
    # The virtual-time limit stops the core; going back from there still works.
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                ["break main", "continue", "delete", "set var g_mode = 3", "continue", mark("AT"), "monitor time",
                 "reverse-stepi", mark("BACK"), "monitor time", "kill"], board_args=["--time-limit", "0.001"])
    s.expect(r"^Program received signal SIGXCPU")
    s.expect(r"^virtual time 0\.001000000 s", s.section("AT"))
    s.expect(r"^virtual time 0\.000999\d+ s", s.section("BACK"))


def case_monitor(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                [mark("T0"), "monitor time", "stepi 10", mark("T10"), "monitor time", mark("HELP"), "monitor help",
                 mark("BAD"), "monitor frobnicate", "kill"])
    s.expect(r"^virtual time 0\.000000000 s, 0 instructions, 0 cycles, core clock 64000000 Hz", s.section("T0"))
    s.expect(r"^virtual time 0\.000000156 s, 10 instructions, 10 cycles", s.section("T10"))
    s.expect(r"^reset ", s.section("HELP"))
    s.expect(r"^trace on NAME", s.section("HELP"))
    s.expect(r"unknown monitor command 'frobnicate'", s.section("BAD"))


def case_monitor_trace_and_reset(sim, fw):
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace.csv")
        s = Session(sim, os.path.join(fw, TEST_IMAGE),
                    TICKING + ["monitor trace on trace.csv", "break SysTick_Handler", "continue", "monitor trace off",
                               "monitor reset", "flushregs", mark("PC"), "p $pc", "delete", "continue"],
                    board_args=["--trace-dir", tmp])
        with open(trace) as f:
            lines = f.read().splitlines()
    s.expect(r"^instruction,cycle,pc,dir,addr,size,value$", lines[0])
    if not any(",W,0xE000E010," in line for line in lines):  # SysTick CTRL
        raise AssertionError(f"no SysTick write in the trace: {lines[:5]}\n{s.show()}")
    s.expect(r"Reset_Handler", s.section("PC"))
    s.expect(r"exited with code 031\]")  # after the reset g_mode is 0 again


def case_reverse_stepi(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                AT_FIRST_COUNTER_STORE +
                [mark("A"), *STATE, "reverse-stepi", mark("B"), *STATE, "reverse-stepi", mark("C"), *STATE,
                 "stepi", mark("B2"), *STATE, "stepi", mark("A2"), *STATE, "kill"])
    s.expect(r"^\$\d+ = 1$", s.section("A"))
    s.expect(r"^\$\d+ = 0$", s.section("B"))  # the store undone
    if s.state("A") == s.state("B") or s.state("B") == s.state("C"):
        raise AssertionError(f"reverse-stepi did not move\n{s.show()}")
    s.same("B", "B2")  # every register, the memory and the time, forwards and backwards
    s.same("A", "A2")


def case_reverse_next_step_finish(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                ["break circle_area", "continue", "next", "delete", mark("NEXT"), "reverse-next", mark("STEP"),
                 "reverse-step", mark("FINISH"), "reverse-finish", "kill"])
    s.expect(r"^38\s+g_area = circle_area", s.section("NEXT"))  # from line 39 back over the call
    s.expect(r"in add_squares \(a=a@entry=3, b=b@entry=4\)", s.section("STEP"))  # into the call before, at its end
    s.expect(r"in main \(\) at .*:37\n37\s+g_sum = add_squares", s.section("FINISH"))  # out to the call


def case_reverse_continue_breakpoint(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                TICKING + ["break SysTick_Handler", "continue", mark("HIT1"), "p g_ticks", "monitor time", "continue",
                           mark("HIT2"), "p g_ticks", "monitor time", "reverse-continue", mark("BACK1"), "p g_ticks",
                           "monitor time", "continue", mark("AGAIN2"), "p g_ticks", "monitor time", "kill"])
    s.expect(r"^\$\d+ = 0$", s.section("HIT1"))
    s.expect(r"^\$\d+ = 1$", s.section("HIT2"))
    s.expect(r"^Breakpoint 2\.?\d*, SysTick_Handler", s.section("HIT2"))
    for back, forward in [("BACK1", "HIT1"), ("AGAIN2", "HIT2")]:
        # The same time, instruction count and g_ticks as when the run got there first.
        time = r"^virtual time .*$"
        if s.expect(time, s.section(back)).group(0) != s.expect(time, s.section(forward)).group(0):
            raise AssertionError(f"{back} is not where {forward} was\n{s.show()}")
        ticks = s.expect(r"^\$\d+ = (\d+)$", s.section(forward)).group(1)
        s.expect(r"^\$\d+ = " + ticks + "$", s.section(back))


def case_reverse_watchpoint(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                TICKING + ["watch g_ticks", "continue", "continue", "reverse-continue", mark("BACK"), "p g_ticks",
                           "continue", mark("FWD"), "p g_ticks", "kill"])
    s.expect(r"Old value = 2\nNew value = 1\n.*in SysTick_Handler \(\)")  # the second store, found backwards
    # Forwards again from there: the same store, seen as the run made it.
    s.expect(r"^\$\d+ = 1\n(?:.*\n)*?Old value = 1\nNew value = 2\n", s.section("BACK"))
    s.expect(r"^\$\d+ = 2$", s.section("FWD"))


def case_reverse_continue_new_watchpoint(sim, fw):
    # A watchpoint set after the fact: reverse-continue finds the last store to it.
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                TICKING + ["break SysTick_Handler", "continue", "continue", "delete", "watch g_ticks",
                           "reverse-continue", mark("BACK"), "p g_ticks", "monitor time", "kill"])
    s.expect(r"Old value = 1\nNew value = 0\n.*in SysTick_Handler \(\)")  # the first handler's store, undone
    s.expect(r"^\$\d+ = 0\n", s.section("BACK"))
    count = int(s.expect(r"(\d+) instructions", s.section("BACK")).group(1))
    if not 10_000 < count < 11_000:  # in the first handler, not the second
        raise AssertionError(f"stopped at instruction {count}\n{s.show()}")


def case_console_once(sim, fw):
    # Output printed before a reverse-continue is not printed again by the re-runs.
    s = Session(sim, os.path.join(fw, TEST_IMAGE),
                TICKING + ["break exit", "continue", "break SysTick_Handler", "reverse-continue", "delete", "continue"])
    s.expect(r"^Breakpoint [\d.]+, SysTick_Handler")
    s.expect(r"exited with code 031\]")
    if s.out.count("five ticks") != 1:
        raise AssertionError(f"console line printed {s.out.count('five ticks')} times\n{s.show()}")


def case_ctrl_c(sim, fw):
    # Ctrl-C typed at an interactive gdb (on a terminal of its own) stops the spinning core.
    try:  # a chroot or container without /dev/pts has no terminal to give gdb
        for end in os.openpty():
            os.close(end)
    except OSError as e:
        raise Skip(f"no pseudo-terminal for an interactive gdb: {e}")
    image = os.path.join(fw, TEST_IMAGE)
    board = subprocess.Popen([sim, "run", "--gdb", "127.0.0.1:0", image], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    pid = None
    try:
        m = re.search(r":(\d+)$", board.stderr.readline().strip())
        assert m, "the board did not say where it listens"
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "dumb"
            os.execvp("gdb-multiarch", ["gdb-multiarch", "-nx", "-q", "-ex", "set style enabled off", "-ex",
                                        "set confirm off", "-ex", f"target remote 127.0.0.1:{m.group(1)}", image])
        seen = b""

        def wait_for(pattern):
            nonlocal seen
            end = time.time() + 20
            while not re.search(pattern, seen):
                if time.time() > end or not select.select([fd], [], [], end - time.time())[0]:
                    raise AssertionError(f"gdb did not print {pattern!r}:\n{seen.decode(errors='replace')}")
                seen += os.read(fd, 4096)

        wait_for(rb"\(gdb\) ")
        os.write(fd, b"break main\ncontinue\n")
        wait_for(rb"Breakpoint 1, main")
        os.write(fd, b"delete\nset var g_mode = 3\ncontinue\n")
        wait_for(rb"Continuing\.")
        time.sleep(0.3)
        os.write(fd, b"\x03")
        wait_for(rb"Program received signal SIGINT")
        os.write(fd, b"p g_counter > 1000\n")
        wait_for(rb"\$1 = true")
        os.write(fd, b"kill\nquit\n")
        board.wait(timeout=20)
        os.waitpid(pid, 0)
        pid = None
    finally:
        if pid:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        if board.poll() is None:
            board.kill()
            board.wait()


def case_load(sim, fw):
    # `load` writes the image's eflash part through the flash packets; the
    # board first runs another image from its eflash.
    image = os.path.join(fw, TEST_IMAGE)
    board = os.path.join(fw, "tests/firmware/board_test/spin_test.elf")
    s = Session(sim, board, [f"file {image}", "load", "compare-sections", "continue"])
    s.expect(r"^Start address 0x[0-9a-f]+, load size \d+")
    s.expect(r"matched\.")
    if re.search(r"MIS-MATCHED", s.gdb):
        raise AssertionError(f"a section differs after load\n{s.show()}")
    s.expect(r"exited with code 031\]")


def case_detach(sim, fw):
    s = Session(sim, os.path.join(fw, TEST_IMAGE), ["break main", "continue", "detach"])
    s.expect(r"\(Remote target\) detached\]")
    if s.status != 25:
        raise AssertionError(f"after detach the run should end with 25, not {s.status}\n{s.show()}")


class Skip(Exception):
    """The case cannot run on this machine; CTest reports it as skipped."""


SKIPPED = 77

CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--fw", required=True)
    p.add_argument("case", choices=sorted(CASES))
    a = p.parse_args()
    try:
        CASES[a.case](a.sim, a.fw)
    except Skip as e:
        print(f"skipped {a.case}: {e}")
        return SKIPPED
    except (AssertionError, subprocess.TimeoutExpired) as e:
        print(f"FAIL {a.case}: {e}")
        return 1
    print(f"ok {a.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
