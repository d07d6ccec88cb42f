"""Pins in the open: the pin-event log of the button and the LED, pins driven
by time, and the VCD file read by sigrok-cli (the UART bytes decoded from the
TX and RX lines, the LED's timing)."""
import os
import re
import subprocess
import tempfile
import unittest

from io_common import BUTTON_LED, ECHO, END, SIGROK, run

# After start-up: two presses of 50 ms, each toggling the LED (lit when low).
PRESSES = [
    "PC13 (BUTTON) low at 0.200000 s",
    "PF3 (LED) low at 0.200000 s",
    "PC13 (BUTTON) high at 0.250000 s",
    "PC13 (BUTTON) low at 0.500000 s",
    "PF3 (LED) high at 0.500000 s",
    "PC13 (BUTTON) high at 0.550000 s",
]


def log_after(text, t):
    lines = []
    for line in text.splitlines():
        m = re.search(r" at (\d+\.\d+) s$", line)
        if m and float(m.group(1)) >= t:
            lines.append(line)
    return lines


def sigrok(vcd, *args, input_format="vcd"):
    r = subprocess.run([SIGROK, "-I", input_format, "-i", vcd, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    if r.returncode != 0:
        raise AssertionError("sigrok-cli: %s" % r.stderr.decode(errors="replace"))
    return r.stdout.decode()


class PinLog(unittest.TestCase):
    def test_button_and_led_with_names_and_virtual_times(self):
        r = run(BUTTON_LED, "--press-button", "0.2", "--press-button", "0.5", "--pin-log", "-",
                "--time-limit", "0.7")
        self.assertEqual(r.returncode, 3, r.stderr)  # the image runs until the limit
        self.assertEqual(log_after(r.stderr.decode(), 0.1), PRESSES)
        self.assertIn(b"press 1: LED on\r\npress 2: LED off\r\n", r.stdout)
        # Before the presses: the LED set up off (high), the button's pull-up.
        start = r.stderr.decode().splitlines()
        self.assertIn("PC13 (BUTTON) high", "\n".join(start))

    def test_log_file_and_pins_driven_by_time(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "pins.log")
            # The button pressed and released by --set-pin, the same as --press-button.
            r = run(BUTTON_LED, "--set-pin", "BUTTON=0@0.2", "--set-pin", "PC13=z@0.25", "--set-pin", "pc13=low@0.5",
                    "--set-pin", "BUTTON=1@0.55", "--pin-log", log, "--time-limit", "0.7")
            self.assertEqual(r.returncode, 3, r.stderr)
            with open(log) as f:
                self.assertEqual(log_after(f.read(), 0.1), PRESSES)
            self.assertNotIn(b"PC13", r.stderr)

    def test_bad_pin_options_are_refused_in_one_line(self):
        for arg, says in (("PB3=1@0", b"no pin PB3"), ("PF3=2@0", b"level 2"), ("PF3=1@-1", b"time -1"),
                          ("PF3=1", b"PIN=LEVEL@SECONDS"), ("PF3=1@nan", b"time nan")):
            with self.subTest(arg=arg):
                r = run(BUTTON_LED, "--set-pin", arg, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertIn(says, r.stderr)
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
        r = run(BUTTON_LED, "--pin-log", "/nonexistent/dir/pins.log", timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"/nonexistent/dir/pins.log", r.stderr)

    def test_outputs_never_overwrite_the_runs_other_files(self):
        with tempfile.TemporaryDirectory() as d:
            image, inp, vcd = os.path.join(d, "image.elf"), os.path.join(d, "in"), os.path.join(d, "run.vcd")
            with open(BUTTON_LED, "rb") as src, open(image, "wb") as dst:
                dst.write(src.read())
            with open(inp, "wb") as f:
                f.write(b"typed")
            for args, says in ((["--vcd", image], b"is the ELF image of this run"),
                               (["--uart-in", inp, "--pin-log", inp], b"is the UART input of this run"),
                               (["--pin-log", vcd, "--vcd", vcd], b"is the pin log of this run")):
                with self.subTest(args=args):
                    r = run(image, *args, timeout=30)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(says, r.stderr)
            with open(image, "rb") as f, open(BUTTON_LED, "rb") as g:
                self.assertEqual(f.read(), g.read())
            with open(inp, "rb") as f:
                self.assertEqual(f.read(), b"typed")


class Vcd(unittest.TestCase):
    def test_sigrok_decodes_the_uart_lines(self):
        text = b"Hello, sigrok! 0123456789 \x00\xff\x55\xaa"
        with tempfile.TemporaryDirectory() as d:
            vcd, inp = os.path.join(d, "echo.vcd"), os.path.join(d, "in")
            with open(inp, "wb") as f:
                f.write(text + END)
            r = run(ECHO[2], "--uart-in", inp, "--vcd", vcd, "--quiet")
            self.assertEqual(r.returncode, 0, r.stderr)
            for line, sent in (("uart2_rx", text + END), ("uart2_tx", text)):
                with self.subTest(line=line):
                    out = sigrok(vcd, "-P", "uart:rx=%s:baudrate=115200" % line, "-A", "uart=rx-data")
                    got = bytes(int(m, 16) for m in re.findall(r"uart-1: ([0-9A-F]{2})", out))
                    # The TX line also carries the image's closing report.
                    self.assertEqual(got[:len(sent)], sent)
                    if line == "uart2_rx":
                        self.assertEqual(got, sent)

    def test_sigrok_times_the_led(self):
        with tempfile.TemporaryDirectory() as d:
            vcd = os.path.join(d, "pins.vcd")
            r = run(BUTTON_LED, "--press-button", "0.2", "--press-button", "0.5", "--vcd", vcd, "--time-limit", "0.7",
                    "--quiet")
            self.assertEqual(r.returncode, 3, r.stderr)
            # 1 µs samples: the LED is lit (low) from the first press to the second.
            out = sigrok(vcd, "-P", "timing:data=pf3", "-A", "timing=time", input_format="vcd:downsample=1000")
            self.assertIn("timing-1: 300.000 ms", out)
            out = sigrok(vcd, "-P", "timing:data=pc13", "-A", "timing=time", input_format="vcd:downsample=1000")
            self.assertEqual(out.count("timing-1: 50.000 ms"), 2, out)


if __name__ == "__main__":
    unittest.main()
