# The interrupt-driven echo image (tests/firmware/uart_echo) on each UART:
# 4 KB typed with one write(), every byte echoed once and in order, then the
# end-of-input byte makes it report and exit 0.
import pytest

from trelvan_sim import Board

END_OF_INPUT = b"\x04"


@pytest.mark.parametrize("image, uart", [("uart_echo", 2), ("uart_echo1", 1)])
def test_four_kilobytes_echoed_once_in_order(fw_dir, image, uart):
    b = Board(fw_dir / f"tests/firmware/uart_echo/{image}.elf")
    data = bytes((i * 131 + 7) % 256 for i in range(4096)).replace(END_OF_INPUT, b"\x05")
    b.write(data + END_OF_INPUT, uart=uart)
    m = b.expect(r"echo: (\d+) received, (\d+) echoed, \d+ rx irqs, \d+ tx irqs, (\d+) errors", timeout=2)
    assert m.groups() == ("4097", "4096", "0")
    b.expect_exit(0, timeout=0.1)
    assert b.serial(uart) == data
    # 4097 frames of 10 bits at 115200 baud: the input took its time on the wire.
    assert b.seconds > 4097 * 10 / 115200
