#!/usr/bin/env python3
"""Runs the README's pytest file and scenario for EFLASH_Base as written.

usage: run_readme_example.py README.md WORKDIR FW_DIR (TRELVAN_SIM and
PYTHONPATH from the environment). Each example is the fenced block whose
first line names its file (# test_eflash_base.py, # eflash_base.yaml).
"""
import os
import pathlib
import re
import subprocess
import sys


def block(readme, first_line):
    m = re.search(r"```(?:python|yaml)\n(" + re.escape(first_line) + r".*?)```", readme, re.S)
    if not m:
        sys.exit(f"README: no example block starting with '{first_line}'")
    return m.group(1)


def main():
    readme_path, work, fw = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
    readme = pathlib.Path(readme_path).read_text()
    example = fw / "Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf"
    work.mkdir(parents=True, exist_ok=True)

    test = work / "test_eflash_base.py"
    test.write_text(block(readme, "# test_eflash_base.py"))
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--trelvan-image={example}",
                        str(test)], capture_output=True, text=True, cwd=work)
    print(r.stdout, r.stderr)
    if r.returncode != 0 or "1 passed" not in r.stdout:
        sys.exit("README pytest example: did not pass")

    scenario = work / "eflash_base.yaml"
    scenario.write_text(block(readme, "# eflash_base.yaml"))
    r = subprocess.run([os.environ["TRELVAN_SIM"], "test", str(scenario), "--image", str(example)],
                       capture_output=True, text=True)
    print(r.stdout, r.stderr)
    if r.returncode != 0 or " 0 failed" not in r.stdout:
        sys.exit("README scenario example: did not pass")


if __name__ == "__main__":
    main()
