#!/usr/bin/env python3
"""Checks Drivers/Device/TRELVAN.svd: its structure against the CMSIS-SVD
rules, and its agreement with the device headers register by register.

Structure: well-formed XML, the elements each level requires and in the
order the schema gives, valid values, unique names, derivedFrom targets that
exist, registers inside their address block and not overlapping, fields
inside their register and not overlapping, reset values that fit, address
blocks of different peripherals apart, interrupt numbers in range.

Headers: the SVD becomes a C file of static assertions that the cross
compiler checks against trelvan.h, hal_exti.h and core_cm33.h: base address
and block type of each peripheral, offset and size of each register, the
bit of each field the headers name (P_R_F or P_F, or its _Pos), the number of
each interrupt, the priority bits and the interrupt count. The other way
round, every member of a described block's struct (reserved words aside) must
be in the SVD: in that block, or at the same address in another one.

Board: with --board, every register's reset value and its write-only or
read-only access are compared with the virtual board's models (svd_board).

Usage: check_svd.py --svd FILE --cc arm-none-eabi-gcc -I DIR... [--board SVD_BOARD] [--mutations]
  --mutations also checks that broken copies of the file are refused.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

from lxml import etree

HEADERS = ("trelvan.h", "hal_exti.h")

# Children of each element, in schema order; * marks the required ones.
ORDER = {
    "device": ["vendor", "vendorID", "*name", "series", "*version", "*description", "licenseText", "cpu",
               "headerSystemFilename", "headerDefinitionsPrefix", "*addressUnitBits", "*width", "size", "access",
               "protection", "resetValue", "resetMask", "*peripherals", "vendorExtensions"],
    "cpu": ["*name", "*revision", "*endian", "*mpuPresent", "*fpuPresent", "fpuDP", "dspPresent", "icachePresent",
            "dcachePresent", "itcmPresent", "dtcmPresent", "vtorPresent", "*nvicPrioBits", "*vendorSystickConfig",
            "deviceNumInterrupts", "sauNumRegions", "sauRegionsConfig"],
    "peripheral": ["dim", "dimIncrement", "dimIndex", "dimName", "dimArrayIndex", "*name", "version", "description",
                   "alternatePeripheral", "groupName", "prependToName", "appendToName", "headerStructName",
                   "disableCondition", "*baseAddress", "size", "access", "protection", "resetValue", "resetMask",
                   "addressBlock", "interrupt", "registers"],
    "addressBlock": ["*offset", "*size", "*usage", "protection"],
    "interrupt": ["*name", "description", "*value"],
    "register": ["dim", "dimIncrement", "dimIndex", "dimName", "dimArrayIndex", "*name", "displayName",
                 "*description", "alternateGroup", "alternateRegister", "*addressOffset", "size", "access",
                 "protection", "resetValue", "resetMask", "dataType", "modifiedWriteValues", "writeConstraint",
                 "readAction", "fields"],
    "field": ["dim", "dimIncrement", "dimIndex", "dimName", "dimArrayIndex", "*name", "description", "bitOffset",
              "bitWidth", "lsb", "msb", "bitRange", "access", "modifiedWriteValues", "writeConstraint", "readAction",
              "enumeratedValues"],
}
REPEATED = {"addressBlock", "interrupt", "peripheral", "register", "field"}
ACCESS = {"read-only", "write-only", "read-write", "writeOnce", "read-writeOnce"}
MODIFIED = {"oneToClear", "oneToSet", "oneToToggle", "zeroToClear", "zeroToSet", "zeroToToggle", "clear", "set",
            "modify"}
READ_ACTION = {"clear", "set", "modify", "modifyExternal"}
NAME = re.compile(r"^[_A-Za-z][_A-Za-z0-9]*(\[%s\])?$")


def number(text):
    t = text.strip()
    if t.startswith("#"):
        return int(t[1:].replace("x", "0"), 2)
    return int(t, 0)


class Errors(list):
    def add(self, where, what):
        self.append("%s: %s" % (where, what))


def text(el, tag, default=None):
    c = el.find(tag)
    return c.text.strip() if c is not None and c.text else default


def check_children(el, where, errors):
    order = ORDER[el.tag]
    names = [o.lstrip("*") for o in order]
    seen = [c.tag for c in el if isinstance(c.tag, str)]
    for tag in seen:
        if tag not in names:
            errors.add(where, "unexpected element <%s>" % tag)
    positions = [names.index(t) for t in seen if t in names]
    if positions != sorted(positions):
        errors.add(where, "elements out of schema order: %s" % " ".join(seen))
    for tag in set(seen):
        if tag not in REPEATED and seen.count(tag) > 1:
            errors.add(where, "<%s> given %d times" % (tag, seen.count(tag)))
    for o in order:
        if o.startswith("*") and o[1:] not in seen:
            errors.add(where, "required <%s> missing" % o[1:])


def expand(reg_el):
    """(name, offset, bytes per element, count, increment) of a register."""
    dim = text(reg_el, "dim")
    return (text(reg_el, "name", ""), number(text(reg_el, "addressOffset", "0")),
            number(dim) if dim else 1, number(text(reg_el, "dimIncrement", "0")) if dim else 0)


def load(path, errors):
    """The peripherals as dicts, after the structural checks."""
    try:
        root = etree.parse(path).getroot()
    except (etree.XMLSyntaxError, OSError) as e:
        errors.add(path, "not well-formed XML: %s" % e)
        return None, []
    if root.tag != "device":
        errors.add(path, "root element is <%s>, not <device>" % root.tag)
        return root, []
    if root.get("schemaVersion") is None:
        errors.add("device", "no schemaVersion attribute")
    check_children(root, "device", errors)
    cpu = root.find("cpu")
    if cpu is not None:
        check_children(cpu, "cpu", errors)
        if text(cpu, "endian") not in ("little", "big", "selectable", "other"):
            errors.add("cpu", "bad endian %r" % text(cpu, "endian"))
    default_size = number(text(root, "size", "32"))
    default_access = text(root, "access", "read-write")
    num_irqs = number(text(cpu, "deviceNumInterrupts", "496")) if cpu is not None else 496

    peripherals, by_name, irq_names = [], {}, {}
    for p_el in root.findall("peripherals/peripheral"):
        name = text(p_el, "name", "?")
        where = "peripheral %s" % name
        check_children(p_el, where, errors)
        if name in by_name:
            errors.add(where, "name given twice")
        base_p = None
        if p_el.get("derivedFrom"):
            base_p = by_name.get(p_el.get("derivedFrom"))
            if base_p is None:
                errors.add(where, "derivedFrom %s: no such peripheral before it" % p_el.get("derivedFrom"))
        elif text(p_el, "description") is None:
            errors.add(where, "no description")
        p = {"name": name, "base": number(text(p_el, "baseAddress", "0")), "derived": base_p,
             "struct": text(p_el, "headerStructName") or (base_p or {}).get("struct"),
             "group": text(p_el, "groupName") or (base_p or {}).get("group"),
             "irqs": [], "blocks": [], "regs": []}
        for b_el in p_el.findall("addressBlock"):
            check_children(b_el, where + " addressBlock", errors)
            if text(b_el, "usage") not in ("registers", "buffer", "reserved"):
                errors.add(where, "addressBlock usage %r" % text(b_el, "usage"))
            p["blocks"].append((number(text(b_el, "offset", "0")), number(text(b_el, "size", "0"))))
        if not p["blocks"] and base_p:
            p["blocks"] = base_p["blocks"]
        if not p["blocks"]:
            errors.add(where, "no addressBlock")
        for i_el in p_el.findall("interrupt"):
            check_children(i_el, where + " interrupt", errors)
            iname, value = text(i_el, "name", "?"), number(text(i_el, "value", "-1"))
            if not 0 <= value < num_irqs:
                errors.add(where, "interrupt %s number %d outside 0..%d" % (iname, value, num_irqs - 1))
            if irq_names.get(value, iname) != iname:
                errors.add(where, "interrupt %d named both %s and %s" % (value, irq_names[value], iname))
            irq_names[value] = iname
            p["irqs"].append((iname, value))
        p_size = number(text(p_el, "size", str(default_size)))
        p_access = text(p_el, "access", default_access)
        regs_el = p_el.find("registers")
        if regs_el is None and base_p is None:
            errors.add(where, "no registers")
        for r_el in (regs_el if regs_el is not None else []):
            if not isinstance(r_el.tag, str):
                continue
            if r_el.tag != "register":
                errors.add(where, "unexpected <%s> in <registers>" % r_el.tag)
                continue
            p["regs"].append(load_register(r_el, where, p_size, p_access, errors))
        if base_p and not p["regs"]:
            p["regs"] = base_p["regs"]
        check_layout(p, where, errors)
        by_name[name] = p
        peripherals.append(p)

    spans = sorted((p["base"] + o, p["base"] + o + s, p["name"]) for p in peripherals for o, s in p["blocks"])
    for (a0, a1, n0), (b0, b1, n1) in zip(spans, spans[1:]):
        if b0 < a1:
            errors.add("peripherals", "%s and %s overlap at 0x%08X" % (n0, n1, b0))
    return root, peripherals


def load_register(r_el, where, p_size, p_access, errors):
    check_children(r_el, where + " register " + text(r_el, "name", "?"), errors)
    name, off, count, inc = expand(r_el)
    rw = "%s.%s" % (where.split(" ", 1)[1], name)
    if not NAME.match(name):
        errors.add(rw, "bad register name")
    if count > 1 and "[%s]" not in name:
        errors.add(rw, "dim without [%s] in the name")
    size = number(text(r_el, "size", str(p_size)))
    access = text(r_el, "access", p_access)
    if size not in (8, 16, 32, 64):
        errors.add(rw, "size %d" % size)
    if access not in ACCESS:
        errors.add(rw, "access %r" % access)
    if count > 1 and inc < size // 8:
        errors.add(rw, "dimIncrement %d smaller than the register" % inc)
    if off % (size // 8):
        errors.add(rw, "offset 0x%X not aligned to its size" % off)
    for tag in ("resetValue", "resetMask"):
        v = text(r_el, tag)
        if v is not None and number(v) >> size:
            errors.add(rw, "%s %s wider than %d bits" % (tag, v, size))
    if text(r_el, "modifiedWriteValues", "modify") not in MODIFIED:
        errors.add(rw, "modifiedWriteValues %r" % text(r_el, "modifiedWriteValues"))
    if text(r_el, "readAction", "modify") not in READ_ACTION:
        errors.add(rw, "readAction %r" % text(r_el, "readAction"))
    fields, used = [], {}
    for f_el in r_el.findall("fields/field"):
        fname = text(f_el, "name", "?")
        fw = "%s.%s" % (rw, fname)
        check_children(f_el, fw, errors)
        if text(f_el, "bitOffset") is not None:
            lsb, width = number(text(f_el, "bitOffset")), number(text(f_el, "bitWidth", "1"))
        elif text(f_el, "lsb") is not None:
            lsb = number(text(f_el, "lsb"))
            width = number(text(f_el, "msb", "0")) - lsb + 1
        elif text(f_el, "bitRange") is not None:
            m = re.match(r"^\[(\d+):(\d+)\]$", text(f_el, "bitRange"))
            lsb, width = (int(m.group(2)), int(m.group(1)) - int(m.group(2)) + 1) if m else (0, 0)
        else:
            errors.add(fw, "no bit range")
            continue
        if width < 1 or lsb + width > size:
            errors.add(fw, "bits %d..%d outside the %d-bit register" % (lsb, lsb + width - 1, size))
        for b in range(lsb, lsb + width):
            if b in used:
                errors.add(fw, "bit %d is also field %s" % (b, used[b]))
            used[b] = fname
        faccess = text(f_el, "access", access)
        if faccess not in ACCESS:
            errors.add(fw, "access %r" % faccess)
        elif (access == "read-only" and "write" in faccess) or (access == "write-only" and "read" in faccess):
            errors.add(fw, "%s field in a %s register" % (faccess, access))
        if any(f[0] == fname for f in fields):
            errors.add(fw, "field given twice")
        fields.append((fname, lsb, width))
    return {"name": name, "key": name.replace("[%s]", ""), "off": off, "bytes": size // 8, "count": count,
            "inc": inc, "fields": fields, "access": access, "reset": number(text(r_el, "resetValue", "0")),
            "mask": number(text(r_el, "resetMask", hex((1 << size) - 1))), "side_effect": text(r_el, "readAction") is not None}


def check_layout(p, where, errors):
    taken = {}
    seen = set()
    for r in p["regs"]:
        if r["key"] in seen:
            errors.add(where, "register %s given twice" % r["key"])
        seen.add(r["key"])
        for k in range(r["count"]):
            start = r["off"] + k * r["inc"]
            if not any(o <= start and start + r["bytes"] <= o + s for o, s in p["blocks"]):
                errors.add(where, "register %s at 0x%X outside the address block" % (r["key"], start))
            for a in range(start, start + r["bytes"]):
                if a in taken and taken[a] != r["key"]:
                    errors.add(where, "registers %s and %s overlap at offset 0x%X" % (taken[a], r["key"], a))
                    break
                taken[a] = r["key"]


def preprocess(cc, includes, flags):
    src = "".join('#include "%s"\n' % h for h in HEADERS)
    return subprocess.run([cc, "-mcpu=cortex-m33", "-mthumb", "-std=c11", "-x", "c", "-", *flags,
                           *("-I" + i for i in includes)], input=src, capture_output=True, text=True, timeout=60)


def header_members(preprocessed, struct):
    m = re.search(r"typedef\s+struct\s*\{([^}]*)\}\s*" + re.escape(struct) + r"\s*;", preprocessed)
    if not m:
        return None
    return [n for n in re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*;", m.group(1)) if not re.match(r"^(RESERVED|RSV)\d*$", n)]


def check_headers(root, peripherals, cc, includes, errors):
    """Static assertions from the SVD, compiled against the headers; the
    counts of what was checked."""
    macros = preprocess(cc, includes, ["-E", "-dM"])
    body = preprocess(cc, includes, ["-E", "-P"])
    if macros.returncode or body.returncode:
        errors.add("headers", "cannot preprocess: " + (macros.stderr or body.stderr).strip())
        return {}
    defined = set(re.findall(r"^#define (\w+)", macros.stdout, re.M))
    asserts, counts = [], dict(peripherals=0, blocks=0, registers=0, fields=0, interrupts=0, members=0)

    def claim(cond, what):
        asserts.append('_Static_assert(%s, "%s");' % (cond, what.replace('"', "'")))

    cpu = root.find("cpu")
    claim("__NVIC_PRIO_BITS == %s" % text(cpu, "nvicPrioBits"), "cpu: nvicPrioBits is __NVIC_PRIO_BITS")
    claim("TRELVAN_IRQ_COUNT == %s" % text(cpu, "deviceNumInterrupts"), "cpu: deviceNumInterrupts is TRELVAN_IRQ_COUNT")
    structs_done = set()
    for p in peripherals:
        n, t = p["name"], p["struct"]
        counts["peripherals"] += 1
        claim("%s_BASE == 0x%08XUL" % (n, p["base"]), "%s: base address 0x%08X" % (n, p["base"]))
        claim("__builtin_types_compatible_p(__typeof__(*%s), %s)" % (n, t), "%s: block type %s" % (n, t))
        for iname, value in p["irqs"]:
            claim("%s_IRQn == %d" % (iname, value), "%s: interrupt %s is %d" % (n, iname, value))
            counts["interrupts"] += 1
        if t in structs_done:
            continue
        structs_done.add(t)
        counts["blocks"] += 1
        size = max(o + s for o, s in p["blocks"])
        claim("sizeof(%s) == 0x%X" % (t, size), "%s: %s is 0x%X bytes" % (n, t, size))
        for r in p["regs"]:
            k, what = r["key"], "%s.%s" % (n, r["key"])
            counts["registers"] += 1
            claim("offsetof(%s, %s) == 0x%X" % (t, k, r["off"]), "%s at offset 0x%X" % (what, r["off"]))
            if r["count"] > 1:
                claim("sizeof(((%s *)0)->%s) == %d" % (t, k, r["count"] * r["inc"]), "%s: %d elements" % (what, r["count"]))
                claim("sizeof(((%s *)0)->%s[0]) == %d" % (t, k, r["bytes"]), "%s: %d-byte elements" % (what, r["bytes"]))
            else:
                claim("sizeof(((%s *)0)->%s) == %d" % (t, k, r["bytes"]), "%s: %d bytes" % (what, r["bytes"]))
            for fname, lsb, width in r["fields"]:
                prefix = n if p["derived"] is None else p["derived"]["name"]
                # The block's own name, or its group's for names that blocks of
                # one type share (UART_FR_TXE).
                cands = ["%s_%s_%s" % (prefix, k, fname), "%s_%s" % (prefix, fname)]
                if p["group"]:
                    cands.append("%s_%s_%s" % (p["group"], k, fname))
                for cand in cands:
                    if cand + "_Pos" in defined:
                        claim("%s_Pos == %d" % (cand, lsb), "%s.%s: %s_Pos is %d" % (what, fname, cand, lsb))
                    elif cand in defined and width == 1:
                        claim("%s == (1UL << %d)" % (cand, lsb), "%s.%s: %s is bit %d" % (what, fname, cand, lsb))
                    else:
                        continue
                    counts["fields"] += 1
                    break
        members = header_members(body.stdout, t)
        if members is None:
            errors.add(n, "no typedef struct %s in the headers" % t)
            continue
        described = {r["key"] for r in p["regs"]}
        for m in members:
            counts["members"] += 1
            if m in described:
                continue
            # A register that two blocks' structs both reach (SCB_Type.STIR is
            # NVIC_Type.STIR) is described once, in the other block.
            alias = [(q, r) for q in peripherals if q is not p for r in q["regs"] if r["key"] == m
                     and 0 <= q["base"] + r["off"] - p["base"] < size]
            if alias:
                q, r = alias[0]
                off = q["base"] + r["off"] - p["base"]
                claim("offsetof(%s, %s) == 0x%X" % (t, m, off), "%s.%s is %s.%s at 0x%08X" % (
                    n, m, q["name"], m, q["base"] + r["off"]))
            else:
                errors.add(n, "%s.%s of the header is not in the SVD" % (t, m))

    src = "".join('#include "%s"\n' % h for h in HEADERS) + "\n".join(asserts) + "\n"
    with tempfile.TemporaryDirectory(prefix="svd-check-") as d:
        path = os.path.join(d, "svd_agrees.c")
        with open(path, "w") as f:
            f.write(src)
        r = subprocess.run([cc, "-mcpu=cortex-m33", "-mthumb", "-std=c11", "-fsyntax-only", "-fmax-errors=0", path,
                            *("-I" + i for i in includes)], capture_output=True, text=True, timeout=60)
    for line in r.stderr.splitlines():
        m = re.search(r"static assertion failed: \"(.*)\"", line)
        if m:
            errors.add("headers", "disagree: " + m.group(1))
        elif "error:" in line:
            errors.add("headers", line.split("error:", 1)[1].strip())
    counts["assertions"] = len(asserts)
    return counts


def check_board(peripherals, board, errors):
    """Reset values and access against the board's models (svd_board)."""
    lines = []
    for p in peripherals:
        for r in p["regs"]:
            for k in range(r["count"]):
                lines.append("%s %X %X %s %X %X %d" % (p["name"], r["off"] + k * r["inc"], r["bytes"], r["access"],
                                                       r["reset"], r["mask"], r["side_effect"]))
    run = subprocess.run([board], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=60)
    out = run.stdout.strip().splitlines()
    for line in out[:-1]:
        errors.add("board", line)
    if run.returncode not in (0, 1) or not out:
        errors.add("board", "svd_board failed: %s" % run.stderr.strip())
        return ""
    return out[-1]


def check(path, cc, includes, board=None):
    errors = Errors()
    root, peripherals = load(path, errors)
    counts = check_headers(root, peripherals, cc, includes, errors) if peripherals else {}
    if peripherals and board:
        counts["board"] = check_board(peripherals, board, errors)
    return errors, peripherals, counts


# Broken copies of the file and the error each must give.
MUTATIONS = [
    ("a truncated file", lambda s: s[: len(s) // 2], "not well-formed XML"),
    ("a register moved onto its neighbour",
     lambda s: s.replace("<addressOffset>0x004</addressOffset>", "<addressOffset>0x000</addressOffset>", 1),
     "overlap at offset 0x0"),
    ("a field beyond bit 31", lambda s: s.replace("<bitOffset>31</bitOffset>", "<bitOffset>32</bitOffset>", 1),
     "outside the 32-bit register"),
    ("a base address the header does not have", lambda s: s.replace("0x40022000", "0x40022400", 1),
     "disagree: EFC: base address 0x40022400"),
    ("a field on the wrong bit", lambda s: re.sub(r"(<name>AES</name>\s*<description>AES engine clock</description>\s*)"
                                                 r"<bitOffset>25</bitOffset>", r"\1<bitOffset>24</bitOffset>", s, 1),
     "RCC_AHBENR_AES is bit 24"),
    ("a header register left out", lambda s: re.sub(r"<register>\s*<name>BCNT</name>.*?</register>\s*", "", s, 1, re.S),
     "UART_TypeDef.BCNT of the header is not in the SVD"),
    ("a reset value the board does not have", lambda s: s.replace("<resetValue>0x00000011</resetValue>",
                                                                 "<resetValue>0x00000001</resetValue>", 1),
     "RCC+0x02C: reset value 0x00000001 in the SVD, the model reads 0x00000011"),
    ("an access the board does not have",
     lambda s: re.sub(r"(<name>KEYIN</name>.*?<access>)write-only(</access>)", r"\1read-only\2", s, 1, re.S),
     "AES+0x004: read-only in the SVD, but the model refuses the read"),
    ("a required element left out", lambda s: s.replace("<addressOffset>0x024</addressOffset>", "", 1),
     "required <addressOffset> missing"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--svd", required=True)
    ap.add_argument("--cc", required=True)
    ap.add_argument("-I", dest="includes", action="append", default=[])
    ap.add_argument("--board", help="svd_board: also check reset values and access against the board's models")
    ap.add_argument("--mutations", action="store_true")
    args = ap.parse_args()

    errors, peripherals, counts = check(args.svd, args.cc, args.includes, args.board)
    for e in errors:
        print("FAILED: " + e)
    if peripherals:
        fields = sum(len(r["fields"]) for p in peripherals if p["derived"] is None for r in p["regs"])
        print("%s: %d peripherals (%d register blocks), %d registers, %d fields; structure %s" % (
            os.path.basename(args.svd), len(peripherals), counts.get("blocks", 0), counts.get("registers", 0), fields,
            "valid" if not errors else "INVALID"))
        print("against the headers: %d base addresses and block types, %d block sizes, %d register offsets and "
              "sizes, %d fields named by the headers, %d interrupts, %d header members all described "
              "(%d assertions compiled)" % (counts.get("peripherals", 0), counts.get("blocks", 0),
                                            counts.get("registers", 0), counts.get("fields", 0),
                                            counts.get("interrupts", 0), counts.get("members", 0),
                                            counts.get("assertions", 0)))
        if counts.get("board"):
            print(counts["board"])
    failed = len(errors)
    if args.mutations:
        original = open(args.svd).read()
        with tempfile.TemporaryDirectory(prefix="svd-mutations-") as d:
            for what, mutate, want in MUTATIONS:
                broken = mutate(original)
                path = os.path.join(d, "broken.svd")
                with open(path, "w") as f:
                    f.write(broken)
                errs, _, _ = check(path, args.cc, args.includes, args.board)
                hit = [e for e in errs if want in e]
                print("%s: %s" % (what, hit[0] if hit else "NOT REFUSED (%s)" % (errs[:2] or "no error")))
                if broken == original or not hit:
                    failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
