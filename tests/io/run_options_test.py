"""`trelvan-sim run` as a newcomer meets it: the version, the seed, options
that take one value each, unknown options, console texts that end a run,
signals that keep the eflash, the exit status under GDB and the terminal's
last line."""
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import unittest

from io_common import BOARD_TEST, BUTTON_LED, EXAMPLE, SIM, no_pty_reason, run


def nonce(*args):
    r = run(BUTTON_LED, "--time-limit", "0.05", *args)
    m = re.search(rb"nonce ([0-9a-f]{8})", r.stdout)
    if not m:
        raise AssertionError(r.stdout + r.stderr)
    return m.group(1)


class Options(unittest.TestCase):
    def test_version(self):
        r = subprocess.run([SIM, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^trelvan-sim \d+\.\d+\.\d+ \(libunicorn \d+\.\d+\)\n$")

    def test_seed_chooses_the_random_sequence(self):
        self.assertEqual(nonce("--seed", "1"), nonce("--seed", "1"))
        self.assertNotEqual(nonce("--seed", "1"), nonce("--seed", "2"))
        self.assertEqual(nonce(), nonce())
        r = run(BUTTON_LED, "--seed", "-3", timeout=30)
        self.assertEqual(r.returncode, 2)

    def test_an_option_takes_one_value_and_the_image_stays_the_image(self):
        r = run("--press-button", "0.2", BUTTON_LED, "--time-limit", "0.3")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"press 1: LED on", r.stdout)
        r = run("--press-button", "0.2", "--press-button", "0.25", BUTTON_LED, "--time-limit", "0.4")
        self.assertIn(b"press 2: LED off", r.stdout)

    def test_unknown_option_is_named(self):
        for args in (["--sed", "2", BUTTON_LED], [BUTTON_LED, "--bogus=3"]):
            with self.subTest(args=args):
                r = run(*args, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertRegex(r.stderr.decode(), r"^trelvan-sim: unknown option --(sed|bogus) \(see --help\)\n$")


class ConsoleEnds(unittest.TestCase):
    def test_stop_and_fail_texts(self):
        presses = ["--press-button", "0.2", "--press-button", "0.5", "--time-limit", "1"]
        cases = [
            # (extra options, exit status, text the output ends with or stderr says)
            (["--stop-on-regex", r"press \d: LED on"], 0, b"press 1: LED on"),
            (["--stop-on-regex", r"press 2: LED (on|off)"], 0, b"press 2: LED off"),
            (["--stop-on", "press 1: LED o."], 3, b"virtual-time limit reached"),  # --stop-on is literal
            (["--fail-text", "LED off"], 1, b'the console printed the failure text "LED off" at 0.5'),
            (["--fail-text", "LED off", "--stop-on-regex", "LED on"], 0, b"press 1: LED on"),
            (["--fail-text", "(x"], 3, b"virtual-time limit reached"),  # literal too
        ]
        for extra, status, says in cases:
            with self.subTest(extra=extra):
                r = run(BUTTON_LED, *presses, *extra)
                self.assertEqual(r.returncode, status, r.stderr)
                if status == 0:
                    self.assertTrue(r.stdout.endswith(says), r.stdout[-80:])
                    self.assertEqual(r.stderr, b"")
                else:
                    self.assertIn(says, r.stderr)
        r = run(BUTTON_LED, "--stop-on-regex", "(unclosed", timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"not a regular expression", r.stderr)

    def test_a_run_ending_mid_line_ends_the_terminals_line(self):
        # --stop-on ends the example right after "idle 0", before its line end.
        for tty in (True, False):
            with self.subTest(tty=tty):
                if tty:
                    if no_pty_reason():
                        self.skipTest(no_pty_reason())
                    master, slave = pty.openpty()
                    p = subprocess.Popen([SIM, "run", EXAMPLE, "--stop-on", "idle 0"], stdout=slave,
                                         stderr=subprocess.DEVNULL)
                    os.close(slave)
                    out = b""
                    while True:
                        try:
                            chunk = os.read(master, 65536)
                        except OSError:
                            break
                        if not chunk:
                            break
                        out += chunk
                    p.wait(timeout=60)
                    os.close(master)
                    self.assertTrue(out.endswith(b"idle 0\r\n"), out[-40:])  # the terminal shows \n as \r\n
                else:
                    # A pipe or a file gets the firmware's bytes as they are.
                    r = run(EXAMPLE, "--stop-on", "idle 0")
                    self.assertTrue(r.stdout.endswith(b"idle 0"), r.stdout[-40:])


class Signals(unittest.TestCase):
    def test_a_signal_keeps_what_the_run_wrote_to_the_eflash(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as d:
                eflash = os.path.join(d, "eflash.bin")
                p = subprocess.Popen([SIM, "run", EXAMPLE, "--eflash", eflash, "--time-limit", "1e6", "--realtime"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    # The example's first pass has programmed its 20 KB at 64 KB.
                    seen = b""
                    while b"program ok" not in seen:
                        ready, _, _ = select.select([p.stdout], [], [], 60)
                        self.assertTrue(ready, seen)
                        line = p.stdout.readline()
                        self.assertTrue(line, seen)
                        seen += line
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, 128 + sig, err)
                self.assertRegex(err.decode(), r"stopped by %s at [\d.]+ s; the eflash image keeps" % sig.name)
                with open(eflash, "rb") as f:
                    data = f.read()
                self.assertEqual(len(data), 320 * 1024)
                self.assertNotEqual(data[0x10000:0x10000 + 20 * 1024], b"\xff" * 20 * 1024)
                self.assertNotEqual(data[:8], b"\xff" * 8, "the image itself was not kept")


    def test_under_gdb_too(self):
        # Running under the debugger, and waiting for one.
        for attach in (True, False):
            with self.subTest(attach=attach), tempfile.TemporaryDirectory() as d:
                eflash = os.path.join(d, "eflash.bin")
                p = subprocess.Popen([SIM, "run", "--gdb", "127.0.0.1:0", "--eflash", eflash, "--realtime", EXAMPLE],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                gdb = None
                try:
                    port = re.search(rb"waiting for gdb on [\d.]+:(\d+)", p.stderr.readline()).group(1).decode()
                    if attach:
                        gdb = subprocess.Popen(["gdb-multiarch", "-batch", "-nx", "-ex", "target remote 127.0.0.1:" + port,
                                                "-ex", "continue", EXAMPLE], stdout=subprocess.PIPE,
                                               stderr=subprocess.STDOUT)
                        seen = b""
                        while b"program ok" not in seen:
                            line = p.stdout.readline()
                            self.assertTrue(line, seen)
                            seen += line
                    p.send_signal(signal.SIGINT)
                    out, err = p.communicate(timeout=60)
                    if gdb:
                        gdb.communicate(timeout=60)
                finally:
                    for proc in (p, gdb):
                        if proc and proc.poll() is None:
                            proc.kill()
                            proc.wait()
                self.assertEqual(p.returncode, 130, err)
                self.assertIn(b"stopped by SIGINT", err)
                with open(eflash, "rb") as f:
                    data = f.read()
                self.assertEqual(data[0x10000:0x10000 + 20 * 1024] != b"\xff" * 20 * 1024, attach)


class UnderGdb(unittest.TestCase):
    def session(self, image, commands, *board_args):
        board = subprocess.Popen([SIM, "run", "--gdb", "127.0.0.1:0", *board_args, image], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            first = board.stderr.readline()
            port = re.search(r"waiting for gdb on [\d.]+:(\d+)", first).group(1)
            args = ["gdb-multiarch", "-batch", "-nx", "-ex", "set confirm off", "-ex",
                    "target remote 127.0.0.1:" + port]
            for c in commands:
                args += ["-ex", c]
            gdb = subprocess.run(args + [image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=90)
            out, err = board.communicate(timeout=30)
        finally:
            if board.poll() is None:
                board.kill()
                board.wait()
        return board.returncode, gdb.stdout, first + err

    def test_the_exit_status_is_the_firmwares(self):
        fault = os.path.join(BOARD_TEST, "fault_test.elf")
        spin = os.path.join(BOARD_TEST, "spin_test.elf")
        cases = [
            ("fault, then kill", fault, ["continue", "kill"], (), 1),
            ("fault handled to its end, then quit", fault, ["continue", "continue", "quit"], (), 1),
            ("time limit, then kill", spin, ["continue", "kill"], ("--time-limit", "0.01"), 3),
            ("halted and killed", spin, ["stepi", "kill"], (), 0),
        ]
        for name, image, commands, board_args, status in cases:
            with self.subTest(name):
                code, gdb, err = self.session(image, commands, *board_args)
                self.assertEqual(code, status, gdb + err)


if __name__ == "__main__":
    unittest.main()
