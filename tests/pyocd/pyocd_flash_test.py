#!/usr/bin/env python3
"""pyOCD's own flash driver programs the kit's example through the kit's FLM.

The unchanged `Flash` and `FlashBuilder` classes of Debian's python3-pyocd
(0.13) run TRELVAN_eFlash.FLM on the virtual board the way they run any flash
algorithm on a chip: through a target object's memory, register and
resume/halt operations. Here that target is `trelvan-sim serve`, the board
itself (its eflash, SRAM, eflash controller and RCC models) answering over a
pipe. EFLASH_Base is programmed with the algorithm at two SRAM load addresses,
by page erase and by chip erase, with and without double buffering; each time
the eflash is compared with the image byte for byte, every entry point's
return code is checked, and the programmed eflash is booted with
`trelvan-sim run`.

Usage: pyocd_flash_test.py --sim TRELVAN_SIM --flm FLM --image ELF
"""
import argparse
import logging
import os
import struct
import subprocess
import sys
import tempfile

from elftools.elf.elffile import ELFFile
from pyocd.core.memory_map import FlashRegion, MemoryMap, RamRegion
from pyocd.core.target import Target
from pyocd.flash.flash import Flash

SRAM_BASE, SRAM_SIZE = 0x20000000, 0x10000
EFLASH_BASE, EFLASH_SIZE = 0x00000000, 0x50000
CALL_SECONDS = 2.0          # virtual-time bound of one entry-point call
STACK_SIZE = 0x200
RETURN_STUB = 0xBF00BE00    # BKPT #0; NOP: where every call returns (LR)
ENTRY_POINTS = ("Init", "UnInit", "EraseSector", "EraseChip", "ProgramPage")


class ServedBoard:
    """A `trelvan-sim serve` process: one request line, one answer line."""

    def __init__(self, sim, eflash_file):
        self.proc = subprocess.Popen([sim, "serve", "--eflash", eflash_file], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def request(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n").split(" ", 1)
        if answer[0] != "ok":
            raise RuntimeError("trelvan-sim serve: %s: %s" % (line.split(" ")[0], " ".join(answer).strip()
                                                              or self.proc.stderr.read().strip()))
        return answer[1].strip() if len(answer) > 1 else ""

    def close(self):
        """Ends the session (the eflash file is saved); returns the exit status."""
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            return self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
            return -1


class _Session:
    options = {}


class BoardTarget(Target):
    """pyOCD's target interface on the served board. A resume runs the core
    until it stops (the algorithm's BKPT), so the target is halted again by
    the time pyOCD asks; loading the other page buffer of double buffering
    then happens after the call instead of during it."""

    def __init__(self, board, memory_map, entries):
        super().__init__(_Session(), memory_map)
        self.board = board
        self.entries = entries       # entry address: name
        self.pending = None          # the entry point the next resume runs
        self.args = {}               # registers written for it
        self.calls = {}              # name: list of (return code, r0, r1)

    # -- core
    def halt(self):
        pass

    def get_state(self):
        return Target.TARGET_HALTED

    def set_target_state(self, state):
        self.board.request("reset")

    def reset_stop_on_reset(self, software_reset=None):
        self.board.request("reset")

    def resume(self):
        stop = self.board.request("run %g" % CALL_SECONDS).split(" ", 2)
        if stop[0] != "breakpoint":
            raise RuntimeError("%s did not return: %s" % (self.pending, " ".join(stop)))
        rc = int(self.board.request("reg r0"), 0)
        self.calls.setdefault(self.pending, []).append((rc, self.args.get("r0"), self.args.get("r1")))

    def write_core_registers_raw(self, reg_list, data_list):
        for name, value in zip(reg_list, data_list):
            if name == "pc":
                self.pending = self.entries.get(value, "0x%08x" % value)
                self.args = {}
            self.args[name] = value
            self.board.request("reg %s 0x%x" % (name, value))

    def read_core_register(self, name):
        return int(self.board.request("reg " + name), 0)

    def read_core_registers_raw(self, reg_list):
        return [self.read_core_register(r) for r in reg_list]

    def get_vector_catch(self):
        return Target.CATCH_NONE

    def set_vector_catch(self, mask):
        pass

    # -- memory
    def read_bytes(self, addr, size):
        return bytes.fromhex(self.board.request("read 0x%x %d" % (addr, size)))

    def write_bytes(self, addr, data):
        self.board.request("write 0x%x %s" % (addr, bytes(data).hex()))

    def read_memory(self, addr, transfer_size=32, now=True):
        return int.from_bytes(self.read_bytes(addr, transfer_size // 8), "little")

    def write_memory(self, addr, value, transfer_size=32):
        self.write_bytes(addr, value.to_bytes(transfer_size // 8, "little"))

    def read_memory_block32(self, addr, size):
        return list(struct.unpack("<%dI" % size, self.read_bytes(addr, 4 * size)))

    def write_memory_block32(self, addr, data):
        self.write_bytes(addr, struct.pack("<%dI" % len(data), *data))

    def read_memory_block8(self, addr, size):
        return list(self.read_bytes(addr, size))

    def write_memory_block8(self, addr, data):
        self.write_bytes(addr, data)


def load_flm(path, load_address):
    """The algorithm as pyOCD's flash_algo record describes it, laid out at
    load_address: return stub, PrgCode and PrgData, stack, two page buffers."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        code, data, dscr = (elf.get_section_by_name(n) for n in ("PrgCode", "PrgData", "DevDscr"))
        symbols = {s.name: s["st_value"] for s in elf.get_section_by_name(".symtab").iter_symbols()}
        blob = code.data() + bytes(data["sh_addr"] - code["sh_size"]) + data.data()
        record = dscr.data()
    blob += bytes(-len(blob) % 4)
    (vers, name, dev_type, dev_addr, dev_size, page, _res, empty, to_prog, to_erase) = \
        struct.unpack_from("<H128sHIIII B3x II", record)
    device = {"name": name.split(b"\0")[0].decode(), "address": dev_addr, "size": dev_size, "page": page,
              "empty": empty}
    code_base = load_address + 4
    stack_top = (code_base + len(blob) + 7) // 8 * 8 + STACK_SIZE
    buffers = [stack_top, stack_top + page]
    if buffers[1] + page > SRAM_BASE + SRAM_SIZE:
        raise RuntimeError("the algorithm does not fit in SRAM at 0x%08x" % load_address)
    algo = {
        "load_address": load_address,
        "instructions": [RETURN_STUB] + list(struct.unpack("<%dI" % (len(blob) // 4), blob)),
        "pc_init": code_base + (symbols["Init"] & ~1),
        "pc_unInit": code_base + (symbols["UnInit"] & ~1),
        "pc_program_page": code_base + (symbols["ProgramPage"] & ~1),
        "pc_erase_sector": code_base + (symbols["EraseSector"] & ~1),
        "pc_eraseAll": code_base + (symbols["EraseChip"] & ~1),
        "static_base": code_base + data["sh_addr"] - code["sh_addr"],
        "begin_stack": stack_top,
        "begin_data": buffers[0],
        "page_buffers": buffers,
        "min_program_length": 4,
        "analyzer_supported": False,
    }
    entries = {code_base + (symbols[n] & ~1): n for n in ENTRY_POINTS}
    return algo, device, entries


def eflash_segments(path):
    """(address, bytes) of every loadable segment that goes to the eflash."""
    out = []
    with open(path, "rb") as f:
        for seg in ELFFile(f).iter_segments():
            if seg["p_type"] == "PT_LOAD" and seg["p_filesz"] and seg["p_paddr"] < EFLASH_BASE + EFLASH_SIZE:
                out.append((seg["p_paddr"], seg.data()))
    return out


class ErrorCount(logging.Handler):
    """pyOCD reports a non-zero return code only as an error log record."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.records = []

    def emit(self, record):
        self.records.append(record.getMessage())


def program(args, workdir, tag, load_address, segments, before, chip_erase, double_buffer):
    """Programs segments through pyOCD into an eflash that holds `before`;
    returns the eflash afterwards, the calls made and the eflash file."""
    eflash_file = os.path.join(workdir, tag + ".eflash")
    with open(eflash_file, "wb") as f:
        f.write(before)
    algo, device, entries = load_flm(args.flm, load_address)
    memory_map = MemoryMap(
        FlashRegion(start=device["address"], length=device["size"], blocksize=device["page"], is_boot_memory=True),
        RamRegion(start=SRAM_BASE, length=SRAM_SIZE))
    board = ServedBoard(args.sim, eflash_file)
    errors = ErrorCount()
    logging.getLogger().addHandler(errors)
    try:
        target = BoardTarget(board, memory_map, entries)
        builder = Flash(target, algo).get_flash_builder()
        builder.enable_double_buffer(double_buffer)
        for addr, data in segments:
            builder.add_data(addr, list(data))
        info = builder.program(chip_erase=chip_erase, smart_flash=True)
        flash = target.read_bytes(EFLASH_BASE, EFLASH_SIZE)
    finally:
        logging.getLogger().removeHandler(errors)
        status = board.close()
    if status != 0:
        raise RuntimeError("trelvan-sim serve exited with %d" % status)
    return flash, target.calls, errors.records, info, eflash_file


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--flm", required=True)
    parser.add_argument("--image", required=True)
    args = parser.parse_args()
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("  FAILED: " + what)

    segments = eflash_segments(args.image)
    image_end = max(a + len(d) for a, d in segments)
    page = 0x200
    last_page_end = (image_end + page - 1) // page * page
    # An eflash already programmed everywhere (0x00): page erase must clear
    # exactly the pages the image touches, chip erase everything.
    before = bytes(EFLASH_SIZE)
    with tempfile.TemporaryDirectory(prefix="pyocd-flash-") as workdir:
        print("image %s: %s, %d bytes to 0x%08x" % (os.path.basename(args.image),
              ", ".join("0x%08x+%d" % (a, len(d)) for a, d in segments), image_end - EFLASH_BASE, image_end))
        for load_address in (0x20000000, 0x20006000):
            for chip_erase in (False, True):
                for double_buffer in (False, True):
                    tag = "0x%08x-%s-%s" % (load_address, "chip" if chip_erase else "page",
                                            "double" if double_buffer else "single")
                    print("algorithm at 0x%08x, %s erase, %s buffer:" % (
                        load_address, "chip" if chip_erase else "page", "double" if double_buffer else "single"))
                    flash, calls, errors, info, eflash_file = program(
                        args, workdir, tag, load_address, segments, before, chip_erase, double_buffer)
                    print("  pyOCD: %s programming; calls: %s" % (
                        "chip erase" if info.program_type == 2 else "page erase",
                        ", ".join("%s %dx return %s" % (n, len(c), sorted({rc for rc, _, _ in c}))
                                  for n, c in sorted(calls.items()))))
                    check(all(rc == 0 for c in calls.values() for rc, _, _ in c), "every entry point returns 0")
                    check(not errors, "pyOCD logged no error: %s" % errors)
                    check(("EraseChip" in calls) == chip_erase and ("EraseSector" in calls) != chip_erase,
                          "the erase asked for was used")
                    equal = all(flash[a:a + len(d)] == d for a, d in segments)
                    print("  image equal byte for byte: %s" % ("yes" if equal else "NO"))
                    check(equal, "image equal")
                    rest = bytes(flash[last_page_end:])
                    want = b"\xff" * len(rest) if chip_erase else before[last_page_end:]
                    check(rest == want, "eflash beyond the image's last page %s" % ("erased" if chip_erase else "kept"))
                    tail = bytes(flash[image_end:last_page_end])
                    stale = sum(b != 0xFF for b in tail)
                    print("  last page beyond the image (0x%08x..0x%08x): %d of %d bytes not erased" % (
                        image_end, last_page_end - 1, stale, len(tail)))
                    if not double_buffer:
                        check(stale == 0, "last page beyond the image erased")
                    boot = subprocess.run([args.sim, "run", "--eflash", eflash_file, "--stop-on", "idle 4",
                                           "--time-limit", "5"], capture_output=True, text=True, timeout=60)
                    booted = boot.returncode == 0 and "backup erase program ok" in boot.stdout
                    print("  trelvan-sim run --eflash: exit %d, %s" % (
                        boot.returncode, "console reached 'idle 4'" if booted else boot.stdout[-200:] + boot.stderr))
                    check(booted, "the programmed eflash boots")

        # The unpadded last page pyOCD sends: 5 bytes at a page start.
        print("5 bytes of 0xAA at 0x00001000, single buffer:")
        flash, calls, errors, _, _ = program(args, workdir, "partial", 0x20000000, [(0x1000, b"\xaa" * 5)],
                                             b"\xff" * EFLASH_SIZE, False, False)
        print("  ProgramPage(adr, sz): %s, return %s; eflash 0x1000: %s" % (
            ", ".join("(0x%x, %d)" % (adr, sz) for _, adr, sz in calls.get("ProgramPage", [])),
            sorted({rc for rc, _, _ in calls.get("ProgramPage", [])}), bytes(flash[0x1000:0x1008]).hex(" ")))
        check(not errors and all(rc == 0 for c in calls.values() for rc, _, _ in c), "every entry point returns 0")
        check(bytes(flash[0x1000:0x1008]) == b"\xaa" * 5 + b"\xff" * 3, "no byte beyond the 5 programmed")
    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
