# The trelvan_sim module on the example and on the scenario shell image
# (tests/firmware/scenario_test): waits in virtual time, typing, pins, memory,
# registers, figures, saved states.
import re
import subprocess

import pytest

import trelvan_sim
from trelvan_sim import Board, Error, StepFailed

# The example's pattern after its backup erase-program: byte i is i - 0x37.
EXAMPLE_PATTERN = bytes((i - 0x37) & 0xFF for i in range(20480))


# ---- console waits ---------------------------------------------------------

def test_example_console_in_order_with_groups(example_elf):
    b = Board(example_elf)
    first = b.expect(r"eflash test,addr:(\d+), size : (\d+) KB")
    assert first.groups() == ("65536", "20")
    erase = b.expect(r"erase time:(\d+) ms")
    assert 0 < int(erase.group(1)) < 1000
    # The board stops right after the match: the time of the match is now.
    assert erase.seconds == b.seconds
    assert b.unmatched() == b""
    b.expect("idle 4", timeout=3)
    assert b.console.count("\nprogram ok") == 1


def test_text_printed_before_the_wait_counts_and_is_matched_once(example_elf):
    b = Board(example_elf)
    b.run_for(4)  # idle 4, 3 and 2 are printed by now
    at = b.seconds
    lines = [b.expect(r"idle (\d)").group(1) for _ in range(2)]
    assert lines == ["4", "3"]  # successive lines, none twice
    assert b.expect("idle 2").seconds == at  # already printed: no run
    with pytest.raises(StepFailed):
        b.expect("idle 4", timeout=0.5)  # matched before: not seen again


def test_timeout_names_the_wait_and_the_virtual_time(shell):
    shell.write("count\r")
    shell.expect("count 1\r\n")
    start = shell.seconds
    with pytest.raises(StepFailed) as e:
        shell.expect(r"count [89]", timeout=0.25)
    assert isinstance(e.value, AssertionError)
    assert e.value.seconds == pytest.approx(start + 0.25, abs=1e-6)
    assert "/count [89]/ not seen within 0.25 s" in e.value.reason
    assert e.value.tail.splitlines()[-3:] == ["  | ready", "  | count", "  | count 1"]
    assert f"at {e.value.seconds:.6f} s" in str(e.value)


def test_same_image_same_figures(example_elf):
    a, b = Board(example_elf), Board(example_elf)
    ma, mb = a.expect("program ok"), b.expect("program ok")
    assert (a.instructions, a.cycles, ma.seconds) == (b.instructions, b.cycles, mb.seconds)


def test_figures_match_the_cli_stats(example_elf, sim_exe):
    b = Board(example_elf)
    b.expect_exact("idle 4", timeout=3)
    out = subprocess.run([str(sim_exe), "run", "--quiet", "--stats", "--stop-on", "idle 4", str(example_elf)],
                         capture_output=True, text=True, check=True)
    m = re.search(r"(\d+) instructions, (\d+) cycles, ([\d.]+) s virtual", out.stderr)
    assert m, out.stderr
    assert (b.instructions, b.cycles) == (int(m.group(1)), int(m.group(2)))
    assert f"{b.seconds:.6f}" == m.group(3)
    stats = b.stats()
    assert (stats["instructions"], stats["cycles"], stats["seconds"]) == (b.instructions, b.cycles, b.seconds)
    # The main stack went below its top (0x20010000) and stayed inside the SRAM.
    assert trelvan_sim.SRAM_BASE < stats["msp_low"] < trelvan_sim.SRAM_BASE + trelvan_sim.SRAM_SIZE
    assert stats["psp_low"] is None  # the example never uses the process stack


def test_bad_pattern_and_uart_are_errors(shell):
    with pytest.raises(Error, match="bad regex"):
        shell.expect("(unclosed")
    with pytest.raises(Error, match="UART3"):
        shell.expect("x", uart=3)


# ---- typing, the second UART, pins ----------------------------------------

def test_typed_lines_are_echoed_and_run(shell):
    shell.write("say hello there\r")
    assert shell.expect(r"hello (\w+)\r\n", uart=1).group(1) == "there"
    shell.write(b"count\r")
    assert shell.expect(r"count (\d+)\r\n").group(1) == "2"
    assert shell.serial(2).startswith(b"ready\r\nsay hello there\rcount\r")


def test_four_kilobytes_typed_at_once_come_back_once_in_order(shell):
    # Bytes arrive one frame time apart, as on the wire: none lost to the
    # receive FIFO, whatever the size of one write().
    data = bytes(0x21 + (i * 7) % 90 for i in range(4096))
    shell.write(data)
    shell.run_for(4096 * 10 / 115200 + 0.01)
    echoed = shell.serial(2)[len(b"ready\r\n"):]
    assert echoed[:4096] == data
    assert b"unknown command" not in shell.serial(2)  # no CR: one long line, never run


def test_led_follows_commands_and_button(shell):
    led = shell.pin("LED")
    assert led.name == "PF3" and led.level == 1  # off: the LED is lit when low
    shell.write("led on\r")
    shell.wait_pin("LED", 0, timeout=0.01)
    shell.expect_pin("PF3", 0)
    shell.press()
    assert shell.expect(r"button (\d+)", timeout=0.01).group(1) == "1"
    assert led.level == 1
    shell.run_for(0.02)
    shell.release()
    shell.run_for(0.02)
    shell.press()
    shell.expect("button 2", timeout=0.01)
    assert led.level == 0
    assert shell.pin("button").level == 0  # held down


def test_pin_waits_and_checks_fail_with_the_pin_name(shell):
    with pytest.raises(StepFailed, match=r"PF3 \(LED\) not low within 0.05 s"):
        shell.wait_pin("LED", 0, timeout=0.05)
    with pytest.raises(StepFailed, match=r"PF3 \(LED\) is high, expected low"):
        shell.expect_pin("LED", 0)
    with pytest.raises(Error, match="no pin 'PB3'"):
        shell.pin("PB3")


def test_driven_pin_reads_back_until_released(shell):
    pin = shell.pin("PA5")
    pin.drive(1)
    assert pin.level == 1
    pin.drive(0)
    assert pin.level == 0
    pin.release()
    shell.run_for(0.001)
    assert pin.level == 0  # no pull: an undriven input reads low


# ---- the end of a run -------------------------------------------------------

def test_exit_status(shell):
    shell.write("exit 7\r")
    shell.expect_exit(7, timeout=0.1)
    assert shell.exit_status == 7
    with pytest.raises(StepFailed, match="exited with status 7"):
        shell.expect("anything", timeout=1)


@pytest.mark.parametrize("command, expected", [
    ("exit 3\r", "expected an exit with status 0, got 3"),
    ("fault\r", "expected an exit with status 0, the firmware stopped"),
    ("count\r", "no exit within 0.05 s"),
])
def test_expect_exit_failures(shell, command, expected):
    shell.write(command)
    with pytest.raises(StepFailed, match=re.escape(expected)):
        shell.expect_exit(0, timeout=0.05)


def test_fault_fails_a_run(shell):
    shell.write("fault\r")
    with pytest.raises(StepFailed, match="the firmware stopped"):
        shell.run_for(0.1)
    assert shell.ended and shell.exit_status is None


def test_fail_text_stops_at_once(shell):
    shell.add_fail_text("unknown command")
    shell.write("bogus\r")
    with pytest.raises(StepFailed, match="fail text 'unknown command'"):
        shell.run_for(1)
    assert shell.seconds < 0.01  # stopped when it was printed, not after the second


# ---- memory, symbols, registers, eflash ------------------------------------

def test_memory_and_symbols(example_elf):
    b = Board(example_elf)
    b.expect("idle 4", timeout=3)
    tx = b.symbol("g_txBuffer")
    assert tx.size == 20480 and trelvan_sim.SRAM_BASE <= tx.address < trelvan_sim.SRAM_BASE + trelvan_sim.SRAM_SIZE
    assert b.read_mem("g_txBuffer", 20480) == EXAMPLE_PATTERN
    assert b.read32(tx) == int.from_bytes(EXAMPLE_PATTERN[:4], "little")
    b.write32("g_rxBuffer", 0xA5A5F00D)
    assert b.read_mem(b.symbol("g_rxBuffer").address, 4) == bytes.fromhex("0DF0A5A5")
    assert b.symbols["main"].function
    with pytest.raises(Error, match="no symbol g_nothing"):
        b.read32("g_nothing")
    with pytest.raises(Error, match="unmapped"):
        b.read32(0x60000000)


def test_eflash_contents(example_elf, tmp_path):
    b = Board(example_elf)
    b.expect("backup erase program ok")
    assert b.eflash[0x10000:0x10000 + 20480] == EXAMPLE_PATTERN
    b.expect_eflash(0x10000, EXAMPLE_PATTERN[:64])
    with pytest.raises(StepFailed, match="byte at 0x00010002 is 0xCB, expected 0x00"):
        b.expect_eflash(0x10000, EXAMPLE_PATTERN[:2] + b"\0")
    path = tmp_path / "after.eflash"
    b.save_eflash(path)
    assert path.read_bytes() == b.eflash


def test_registers(shell):
    assert shell.reg("pc") == shell.pc
    assert set(shell.regs) == set(trelvan_sim.REGISTERS)
    shell.set_reg("r7", 0x1234_5678)
    assert shell.reg("r7") == 0x1234_5678
    assert shell.reg("msp") == shell.reg("sp")  # thread mode on the main stack
    with pytest.raises(Error, match="no register 'r16'"):
        shell.reg("r16")


# ---- images -----------------------------------------------------------------

def test_eflash_image_runs_the_program_it_holds(example_elf, fw_dir, sim_exe, tmp_path):
    image = tmp_path / "example.eflash"
    algo = fw_dir / "FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.elf"
    subprocess.run([str(sim_exe), "flash", "--algo", str(algo), "--eflash", str(image), str(example_elf)],
                   check=True, capture_output=True)
    b = Board(image)
    b.expect("program ok")
    with pytest.raises(Error, match="no ELF image loaded"):
        b.symbol("main")


@pytest.mark.parametrize("content, message", [
    (b"", "not an ELF image nor an eflash image of 327680 bytes"),
    (b"\x7fELF" + bytes(60), "ELF"),
])
def test_bad_images_are_errors(tmp_path, content, message):
    path = tmp_path / "bad.img"
    path.write_bytes(content)
    with pytest.raises(Error, match=message):
        Board(path)
    with pytest.raises(Error, match="cannot open"):
        Board(tmp_path / "absent.elf")


# ---- saved states and scenario steps -----------------------------------------

def test_restore_replays_exactly_with_queued_input(shell):
    shell.write("count\rsay one\r")  # still arriving when the state is taken
    shell.run_for(0.0005)
    state = shell.save()
    first = (shell.expect(r"count (\d+)").seconds, shell.expect("one", uart=1).seconds, shell.instructions)
    shell.write("led on\r")
    shell.wait_pin("LED", 0, timeout=0.01)
    shell.restore(state)
    assert shell.pin("LED").level == 1
    again = (shell.expect(r"count (\d+)").seconds, shell.expect("one", uart=1).seconds, shell.instructions)
    assert again == first


def test_a_state_goes_back_to_its_own_board_only(shell, shell_elf):
    state = shell.save()
    for _ in range(2):  # the second may come where the first one was freed
        other = Board(shell_elf)
        with pytest.raises(Error, match="saved on another board"):
            other.restore(state)
        del other


def test_scenario_steps_from_python(shell):
    shell.step("write-serial", "say via step\r")
    shell.step("wait-serial", {"regex": r"via (\w+)", "uart": 1, "timeout": "10ms"})
    shell.step("write-serial", {"bytes": list(b"led on\r")})
    shell.step("wait-pin", {"pin": "LED", "value": "low"})
    shell.step("delay", "5ms")
    shell.step("expect-pin", {"pin": "PF3", "value": 0})
    with pytest.raises(Error, match="unknown step 'wait-forever'"):
        shell.step("wait-forever")
    with pytest.raises(Error, match="unknown argument 'timout'"):
        shell.step("wait-serial", {"text": "x", "timout": 1})
    assert "expect-eflash" in trelvan_sim.step_kinds()


def test_ctrl_c_interrupts_a_long_run_and_the_board_goes_on(shell):
    import os
    import signal
    import threading

    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt, match="interrupted at"):
        shell.run_for(1e5)
    assert shell.seconds < 1e5
    shell.write("count\r")
    shell.expect(r"count 1\r\n", timeout=0.1)


def test_a_failed_uart1_wait_shows_uart1s_output(shell):
    shell.write("say first\r")
    with pytest.raises(StepFailed) as e:
        shell.expect("second", uart=1, timeout=0.05)
    assert e.value.tail.splitlines() == ["  | uart1 ready", "  | first"]


# ---- budgets -----------------------------------------------------------------

def test_cycle_and_stack_budgets_through_steps(fw_dir):
    b = Board(fw_dir / "tests/firmware/measure_test/measure_known.elf")
    b.step("measure")
    b.expect_exit(0)
    b.step("expect-cycles", {"function": "leaf", "max": 3100})
    b.step("expect-stack", 512)
    with pytest.raises(StepFailed, match="leaf took 3100 cycles in all, budget 3099"):
        b.step("expect-cycles", {"function": "leaf", "max": 3099})
    with pytest.raises(StepFailed, match="leaf took 31 cycles in one call, budget 30"):
        b.step("expect-cycles", {"function": "leaf", "max": 30, "per-call": True})
    with pytest.raises(StepFailed, match="stack budget passed"):
        b.step("expect-stack", 16)
