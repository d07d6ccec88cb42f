#!/usr/bin/env python3
"""What GDB never sends: malformed packets, bad checksums, oversize packets,
a second client, the interrupt byte on a spinning core, a client that goes
away mid-run. The board answers with the protocol's error replies or ends the
session cleanly, and closes its port.

    gdb_protocol.py --sim SIM --fw FIRMWARE_DIR
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SPIN = "tests/firmware/board_test/spin_test.elf"
TIMEOUT = 10


def frame(payload):
    return b"$" + payload + b"#%02x" % (sum(payload) & 0xFF)


def decode(body):
    """Undoes the board's escapes and run-length encoding."""
    out = bytearray()
    i = 0
    while i < len(body):
        if body[i] == ord("}"):
            out.append(body[i + 1] ^ 0x20)
            i += 2
        elif body[i] == ord("*"):
            out += out[-1:] * (body[i + 1] - 29)
            i += 2
        else:
            out.append(body[i])
            i += 1
    return bytes(out)


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def raw(self, data):
        self.s.sendall(data)

    def byte(self):
        while not self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                raise AssertionError("the board closed the connection")
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def reply(self):
        """The next packet from the board (acknowledged), without framing."""
        while self.byte() != b"$":
            pass
        body = b""
        while (c := self.byte()) != b"#":
            body += c
        cs = self.byte() + self.byte()
        assert int(cs, 16) == sum(body) & 0xFF, f"bad checksum from the board: {body!r}"
        self.raw(b"+")
        return decode(body)

    def ask(self, payload):
        self.raw(frame(payload))
        assert self.byte() == b"+", "no acknowledgement"
        return self.reply()


def start(sim, image, *more):
    board = subprocess.Popen([sim, "run", "--gdb", "127.0.0.1:0", "--quiet", *more, image],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    m = re.search(r":(\d+)$", board.stderr.readline().strip())
    assert m, "the board did not say where it listens"
    return board, int(m.group(1))


def finish(board):
    try:
        _, err = board.communicate(timeout=TIMEOUT)
    finally:
        if board.poll() is None:
            board.kill()
            board.wait()
    return board.returncode, err


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT).close()
    except ConnectionRefusedError:
        return True
    return False


def malformed_inputs(sim, fw):
    board, port = start(sim, f"{fw}/{SPIN}")
    try:
        c = Client(port)
        cases = [  # (packet, expected reply)
            (b"qSupported:swbreak+", rb"PacketSize=4000;.*ReverseStep\+;ReverseContinue\+"),
            (b"qNoSuchQuery", rb"^$"),                      # unknown: the empty reply
            (b"mzz,4", rb"^E01$"),                          # not hex
            (b"m20000000", rb"^E01$"),                      # no length
            (b"m20000000,ffffffff", rb"^E01$"),             # longer than a packet can carry
            (b"m30000000,4", rb"^E0e$"),                    # nothing answers there
            (b"m2000fffc,8", rb"^[0-9a-f]{8}$"),            # up to the end of SRAM, no further
            (b"M20000000,4:0102", rb"^E01$"),               # fewer bytes than said
            (b"X30000000,1:\x01", rb"^E0e$"),
            (b"p999", rb"^E01$"),
            (b"P0=12", rb"^E01$"),                          # too short for a 32-bit register
            (b"Z0,zz,2", rb"^E01$"),
            (b"Z2,20000000,0", rb"^E01$"),                  # empty watch range
            (b"vCont;x", rb"^E01$"),
            (b"qRcmd,zz", rb"^E01$"),
            (b"qXfer:features:read:other.xml:0,100", rb"^E00$"),
            (b"vFlashErase:4ff00,200", rb"^E01$"),          # past the end of the eflash
            (b"m0*", rb"^E01$"),                            # a repeat with no count
            (b"g", rb"^[0-9a-f]+$"),                        # still answering
        ]
        for packet, expected in cases:
            got = c.ask(packet)
            assert re.search(expected, got, re.S), f"{packet!r}: got {got!r}"

        c.raw(b"$g#00")                                     # bad checksum: asked again
        assert c.byte() == b"-", "a bad checksum must be refused with '-'"
        c.raw(b"$" + b"0" * 40000 + b"#00")                 # oversize: refused, session goes on
        assert c.byte() == b"+"
        assert c.reply() == b"E01"
        assert re.fullmatch(rb"[0-9a-f]+", c.ask(b"g")), "no answer after an oversize packet"

        assert refused(port), "a second client must be refused"
        # Interrupt byte on a spinning core: a stop with SIGINT.
        c.raw(frame(b"c"))
        assert c.byte() == b"+"
        time.sleep(0.2)
        c.raw(b"\x03")
        assert c.reply().startswith(b"T02"), "the interrupt byte must stop the core"
        c.raw(frame(b"k"))
        c.s.close()
        status, err = finish(board)
        assert status == 0, f"kill: status {status}, {err}"
    finally:
        if board.poll() is None:
            board.kill()
            board.wait()


def disconnect_mid_run(sim, fw):
    board, port = start(sim, f"{fw}/{SPIN}")
    c = Client(port)
    c.ask(b"QStartNoAckMode")
    c.raw(frame(b"c"))
    time.sleep(0.2)
    c.s.close()
    status, err = finish(board)
    assert status == 1 and "the debugger went away" in err, f"status {status}: {err}"
    assert refused(port), "the port must be closed after the session"


def flood_while_running(sim, fw):
    """64 MB sent while the core runs: the interrupt byte after them still stops
    it, and the session goes on."""
    board, port = start(sim, f"{fw}/{SPIN}")
    try:
        c = Client(port)
        c.ask(b"QStartNoAckMode")
        c.raw(frame(b"c"))
        chunk = b"A" * (1 << 20)
        for _ in range(64):
            c.raw(chunk)
        c.raw(b"\x03")
        stop = c.reply()
        assert stop.startswith(b"T02"), f"after the flood: {stop!r}"
        c.raw(frame(b"g"))
        while not re.fullmatch(rb"[0-9a-f]+", r := c.reply()):
            assert r == b"E01", f"{r!r}"  # what is left of the flood, refused
        c.raw(frame(b"k"))
        c.s.close()
        finish(board)
    finally:
        if board.poll() is None:
            board.kill()
            board.wait()


def bad_address(sim, fw):
    for address in ["127.0.0.1:99999", "127.0.0.1:", "no.such.host.invalid:1234", "12ab"]:
        p = subprocess.run([sim, "run", "--gdb", address, f"{fw}/{SPIN}"], capture_output=True, text=True,
                           timeout=TIMEOUT)
        lines = p.stderr.strip().splitlines()
        assert p.returncode != 0 and len(lines) == 1 and "--gdb" in lines[0], f"{address}: {p.returncode} {p.stderr!r}"


def monitor(c, command, no_ack=False):
    """What `monitor COMMAND` printed (the O packets before its OK)."""
    c.raw(frame(b"qRcmd," + command.encode().hex().encode()))
    if not no_ack:
        assert c.byte() == b"+", "no acknowledgement"
    text = b""
    while (r := c.reply()) != b"OK":
        assert r.startswith(b"O"), f"monitor {command}: {r!r}"
        text += bytes.fromhex(r[1:].decode())
    return text.decode()


def trace_paths(sim, fw):
    """`monitor trace on` creates a new plain file in --trace-dir, nothing else."""
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "spin.elf")
        shutil.copy(f"{fw}/{SPIN}", image)
        traces = os.path.join(tmp, "traces")
        os.mkdir(traces)
        victim = os.path.join(tmp, "victim")
        with open(victim, "w") as f:
            f.write("keep me\n")
        os.symlink(victim, os.path.join(traces, "link.csv"))
        os.symlink(tmp, os.path.join(traces, "up"))
        with open(os.path.join(traces, "old.csv"), "w") as f:
            f.write("keep me\n")
        before = {p: open(p, "rb").read() for p in [image, victim, os.path.join(traces, "old.csv")]}

        board, port = start(sim, image)  # no --trace-dir: refused
        c = Client(port)
        said = monitor(c, "trace on t.csv")
        assert "needs --trace-dir" in said, said
        c.raw(frame(b"k"))
        c.s.close()
        finish(board)

        board, port = start(sim, image, "--trace-dir", traces)
        try:
            c = Client(port)
            cases = [  # (file name, what the board says)
                (victim, "a plain name inside the --trace-dir directory"),
                ("../victim", "a plain name inside the --trace-dir directory"),
                ("up/victim", "a plain name inside the --trace-dir directory"),
                ("..", "a plain name inside the --trace-dir directory"),
                ("link.csv", "exists already"),
                ("old.csv", "exists already"),
            ]
            for name, says in cases:
                said = monitor(c, f"trace on {name}")
                assert says in said, f"{name}: {said!r}"
            said = monitor(c, "trace on new.csv")
            assert "tracing peripheral accesses to new.csv" in said, said
            monitor(c, "trace off")
            c.raw(frame(b"k"))
            c.s.close()
            finish(board)
        finally:
            if board.poll() is None:
                board.kill()
                board.wait()
        for p, content in before.items():
            assert open(p, "rb").read() == content, f"{p} changed"
        with open(os.path.join(traces, "new.csv")) as f:
            assert f.readline() == "instruction,cycle,pc,dir,addr,size,value\n"
        assert sorted(os.listdir(traces)) == ["link.csv", "new.csv", "old.csv", "up"], os.listdir(traces)


def reverse_stepi_everywhere(sim, fw):
    """400 steps from reset (IT blocks of the start-up code among them), then
    400 steps back: each lands on the count and registers the way forwards saw."""
    board, port = start(sim, f"{fw}/{SPIN}")
    try:
        c = Client(port)
        c.ask(b"QStartNoAckMode")
        c.ask = lambda payload, c=c: (c.raw(frame(payload)), c.reply())[1]

        def here():
            return monitor(c, "time", no_ack=True).split(",")[1].strip(), c.ask(b"g")

        seen = [here()]
        for _ in range(400):
            assert c.ask(b"s") == b"T05thread:1;"
            seen.append(here())
        for n in range(399, -1, -1):
            assert c.ask(b"bs") == b"T05thread:1;"
            got = here()
            assert got == seen[n], f"step {n} back: {got[0]}, expected {seen[n][0]}"
        c.raw(frame(b"k"))
        c.s.close()
        finish(board)
    finally:
        if board.poll() is None:
            board.kill()
            board.wait()


def reverse_after_a_change(sim, fw):
    """Going back past a change the debugger made forgets it for good: 100 steps,
    the change, 100 steps, 150 back, 99 forwards, one more back must give the
    state the run without the change has at instruction 148."""
    word = b"20008000"

    def state(c):
        return c.ask(b"g") + b"/" + c.ask(b"m" + word + b",4")

    def session(change):
        board, port = start(sim, f"{fw}/{SPIN}")
        try:
            c = Client(port)
            c.ask(b"QStartNoAckMode")
            c.ask = lambda payload, c=c: (c.raw(frame(payload)), c.reply())[1]
            for _ in range(100):
                assert c.ask(b"s").startswith(b"T05")
            if change:
                got = change(c)
                assert got == b"OK", f"{change.__name__}: {got!r}"
            for packet, times in [(b"s", 100), (b"bs", 150), (b"s", 99), (b"bs", 1)]:
                for _ in range(times):
                    got = c.ask(packet)
                    assert got == b"T05thread:1;", f"{packet!r}: {got!r}"
            at = state(c) + b"/" + monitor(c, "time", no_ack=True).encode()
            c.raw(frame(b"k"))
            c.s.close()
            finish(board)
            return at
        finally:
            if board.poll() is None:
                board.kill()
                board.wait()

    def m_packet(c):
        return c.ask(b"M" + word + b",4:a5a5a5a5")

    def x_packet(c):
        return c.ask(b"X" + word + b",4:\x5a\x5a\x5a\x5a")

    def p_r7(c):
        return c.ask(b"P7=efbeadde")

    def monitor_reset(c):
        monitor(c, "reset", no_ack=True)
        return b"OK"

    reference = session(None)  # the same packets without the change
    changes = [m_packet, x_packet, p_r7, monitor_reset]
    back = [change.__name__ for change in changes if session(change) != reference]
    assert not back, f"the change came back after {', '.join(back)} ({len(back)} of {len(changes)})"


def non_loopback_warning(sim, fw):
    board = subprocess.Popen([sim, "run", "--gdb", "0.0.0.0:0", "--quiet", f"{fw}/{SPIN}"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first, second = board.stderr.readline(), board.stderr.readline()
    finally:
        board.kill()
        board.wait()
    assert "waiting for gdb on 0.0.0.0:" in first, first
    assert "warning:" in second and "reachable from other machines" in second, second


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--fw", required=True)
    a = p.parse_args()
    for test in [malformed_inputs, disconnect_mid_run, flood_while_running, bad_address, trace_paths,
                 reverse_stepi_everywhere, reverse_after_a_change, non_loopback_warning]:
        try:
            test(a.sim, a.fw)
        except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
            print(f"FAIL {test.__name__}: {e}")
            return 1
        print(f"ok {test.__name__}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
