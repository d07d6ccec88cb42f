"""4 KB typed into the interrupt-driven echo image through every input path of
`trelvan-sim run`: each byte must come back once, in order, and the image's
own counts must say that every byte took one receive interrupt."""
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

import serial

from io_common import ECHO, END, SIM, echo_data, no_pty_reason, run, summary

DATA = echo_data()


class ChannelReader:
    """Reads a child's standard error for the line that says where a channel is."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []

    def where(self, pattern):
        while True:
            line = self.proc.stderr.readline().decode(errors="replace")
            if not line:
                raise AssertionError("board ended before naming its channel: %r" % self.lines)
            self.lines.append(line)
            m = re.search(pattern, line)
            if m:
                return m.group(1)


class ConsoleInput(unittest.TestCase):
    def check_echo(self, out, uart):
        # UART2's echo is the console (standard output); the image's counts follow.
        if uart == 2:
            self.assertEqual(out[:len(DATA)], DATA)
            rest = out[len(DATA):]
        else:
            rest = out
        self.assertTrue(rest.startswith(summary(len(DATA))), rest[:200])
        self.assertIn(b", 0 errors", rest)

    def test_file_and_standard_input(self):
        for uart in (2, 1):
            flag = "--uart-in" if uart == 2 else "--uart1-in"
            with tempfile.NamedTemporaryFile() as f:
                f.write(DATA + END)
                f.flush()
                for how, args, stdin in (("file", [flag, f.name], None), ("stdin", [flag, "-"], DATA + END)):
                    with self.subTest(uart=uart, input=how):
                        r = run(*args, ECHO[uart], stdin=stdin)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        if uart == 1:
                            # UART1's echo shares standard output with the console.
                            self.assertEqual(r.stdout[:len(DATA)], DATA)
                            self.check_echo(r.stdout[len(DATA):], 1)
                        else:
                            self.check_echo(r.stdout, 2)

    @unittest.skipIf(no_pty_reason(), no_pty_reason())
    def test_pty_with_pyserial(self):
        proc = subprocess.Popen([SIM, "run", "--serial", "pty", "--realtime", "--time-limit", "120", ECHO[2]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            path = ChannelReader(proc).where(r"UART2 on (/dev/\S+)")
            with serial.Serial(path, 115200, timeout=10) as port:
                for i in range(0, len(DATA), 512):
                    port.write(DATA[i:i + 512])
                port.write(END)
                got = port.read(len(DATA))
            out, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(len(got), len(DATA))
        self.assertEqual(got, DATA)
        self.assertEqual(proc.returncode, 0, err)
        self.check_echo(out, 2)

    def test_tcp_on_uart1(self):
        proc = subprocess.Popen([SIM, "run", "--serial", "uart1:tcp:0", "--time-limit", "600", ECHO[1]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            where = ChannelReader(proc).where(r"UART1 on tcp (\S+)")
            host, port = where.rsplit(":", 1)
            self.assertEqual(host, "127.0.0.1")
            with socket.create_connection((host, int(port)), timeout=30) as s:
                s.sendall(DATA + END)
                got = b""
                while len(got) < len(DATA):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            out, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(got, DATA)
        self.assertEqual(proc.returncode, 0, err)
        self.check_echo(out, 1)

    def test_tcp_non_loopback_host_is_warned_about(self):
        proc = subprocess.Popen([SIM, "run", "--serial", "tcp:0.0.0.0:0", "--time-limit", "0.01", ECHO[2]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=60)
        self.assertIn(b"warning: UART2 on 0.0.0.0:", err)
        self.assertEqual(proc.returncode, 3)

    def test_bad_channel_specs_are_refused_in_one_line(self):
        for args, says in ((["--serial", "ptty"], b"expected [uart1:|uart2:]pty"),
                           (["--serial", "tcp:99999"], b"port from 0 to 65535"),
                           (["--serial", "pty", "--serial", "tcp:0"], b"has a serial channel already"),
                           (["--uart-in", "/nonexistent/in"], b"/nonexistent/in"),
                           (["--uart-in", "-", "--uart1-in", "-"], b"one UART only")):
            with self.subTest(args=args):
                r = run(*args, ECHO[2], timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertIn(says, r.stderr)
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
