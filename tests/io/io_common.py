"""What the io tests share: the board's command, the images, the echo's data."""
import os
import random
import subprocess

SIM = os.environ["TRELVAN_SIM"]
FW = os.path.join(os.environ["TRELVAN_FW_DIR"], "tests", "firmware")
ECHO = {2: os.path.join(FW, "uart_echo", "uart_echo.elf"), 1: os.path.join(FW, "uart_echo", "uart_echo1.elf")}
EXAMPLE = os.path.join(os.environ["TRELVAN_FW_DIR"], "Projects", "TRELVAN_CoreBoard", "Examples", "EFLASH",
                       "EFLASH_Base", "EFLASH_Base.elf")
END = b"\x04"  # the echo image's end of input


def echo_data(n=4096, seed=22):
    """n bytes of every value but the end marker, in a fixed shuffled order."""
    rng = random.Random(seed)
    values = [b for b in range(256) if b != END[0]]
    return bytes(rng.choice(values) for _ in range(n))


def summary(n):
    """The echo image's last line after n bytes echoed (and the marker)."""
    return ("\r\necho: %d received, %d echoed, %d rx irqs" % (n + 1, n, n + 1)).encode()


def run(*args, stdin=None, timeout=120):
    return subprocess.run([SIM, "run", *args], input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)

BUTTON_LED = os.path.join(FW, "button_led", "button_led.elf")
SIGROK = os.environ.get("SIGROK_CLI", "sigrok-cli")
BOARD_TEST = os.path.join(FW, "board_test")


def no_pty_reason():
    """Why this machine gives no pseudo-terminal (a chroot or container without
    /dev/pts), or None when it does."""
    try:
        for end in os.openpty():
            os.close(end)
    except OSError as e:
        return f"no pseudo-terminal on this machine: {e}"
    return None
