#!/usr/bin/env python3
"""Writes the launcher's hot-code linker script from profiles of its runs.

    hot_sections.py MAP OUT.ld PROFILE...

MAP is the linker map of the profiled launcher; each PROFILE is a callgrind
output (--dump-instr=yes) of one of its runs, the runs whose start-up must
be fastest first. OUT.ld gathers, at the start of the code, one output
section per run: the input sections that the run executed and the runs
before it did not, then the small read-only data of the same files. Each
page of the program that a run first touches costs a page fault, and the
kernel maps 64 KiB around it: a few contiguous pages instead of code spread
over megabytes make a short run cheaper.
"""
import bisect
import os
import re
import sys

# Read-only data sections larger than this stay where they are: large tables
# are rarely read whole.
RODATA_MAX = 16 * 1024

# The C library's string functions come in variants for each processor
# family (memmove-avx512-unaligned-erms.o, memmove-evex-...); the profiler
# emulates a processor other than the one that will run the program, so all
# variants of a family that ran are kept together.
VARIANT = re.compile(
    r"^([a-z_]+)-(sse2|ssse3|sse4|avx|avx2|evex|evex512|avx512|erms|vec)")

# Run on every real start but never under the profiler, which gives the
# program no vDSO: the C library's set-up of the vDSO's functions.
ALWAYS = ["*libc.a:dl-object.o(.text)", "*libc.a:dl-lookup.o(.text)",
          "*libc.a:dl-setup_hash.o(.text)"]


def parse_map(path):
    """Input sections placed in the output: (addr, size, out, name, file)."""
    sections, out, pending, started = [], None, None, False
    section_line = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("Linker script and memory map"):
            started = True
            continue
        if not started or not line:
            continue
        if not line.startswith(" "):
            out, pending = line.split()[0], None
            continue
        m = section_line.match(line)
        if m:
            name = m.group(1) or pending
            pending = None
            size = int(m.group(3), 16)
            if name and not name.startswith("*") and size:
                sections.append((int(m.group(2), 16), size, out, name,
                                 m.group(4).strip()))
            continue
        m = re.match(r"^ (\S+)$", line)
        pending = m.group(1) if m else None
    sections.sort()
    return sections


def instruction_addresses(path):
    """The addresses of the instructions a callgrind profile ran."""
    address = 0
    position = re.compile(r"^(0x[0-9a-f]+|[+-][0-9]+|\*)\s")
    for line in open(path, errors="replace"):
        if line.startswith("calls="):
            target = line.split()[1]
            if target.startswith("0x"):
                yield int(target, 16)
            continue
        m = position.match(line)
        if not m:
            continue
        token = m.group(1)
        if token.startswith("0x"):
            address = int(token, 16)
        elif token != "*":
            address += int(token)
        yield address


def pattern(file, name):
    """The linker script's selector of one input section of `file` (the
    file's name ending the path: "*libc.a:x.o" matches no other library)."""
    m = re.match(r"^(.*)\((.*)\)$", file)
    if m:
        return "*%s:%s(%s)" % (os.path.basename(m.group(1)), m.group(2), name)
    return "*%s(%s)" % (os.path.basename(file), name)


def main():
    map_path, out_path, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]
    sections = parse_map(map_path)
    starts = [s[0] for s in sections]

    def placed(out, kind):
        return out == kind or out.startswith(".text.lumbrel_hot")

    small = {}
    for start, size, out, name, file in sections:
        if (placed(out, ".rodata") and name.startswith(".rodata") and
                size <= RODATA_MAX):
            small.setdefault(file, []).append(pattern(file, name))

    # One group per run: its code, then the small read-only data of the
    # files that code comes from, leaving out what the runs before it have.
    # Sorted within a group, so that a new profile changes the list only
    # where the code changed (the run touches all of its group anyway).
    groups, taken, seen, files = [], set(), set(), set()
    for profile in profiles:
        code, run_files = set(), set()
        if not groups:
            code.update(ALWAYS)
        for address in instruction_addresses(profile):
            i = bisect.bisect_right(starts, address) - 1
            if i < 0:
                continue
            start, size, out, name, file = sections[i]
            if not start <= address < start + size or not placed(out, ".text"):
                continue
            if (file, name) in seen:
                continue
            seen.add((file, name))
            run_files.add(file)
            member = re.match(r"^.*/libc\.a\((.*)\)$", file)
            variant = member and VARIANT.match(member.group(1))
            if variant:
                code.add("*libc.a:%s-*.o(.text .text.*)" % variant.group(1))
            else:
                code.add(pattern(file, name))
        group = sorted(code - taken)
        taken.update(group)
        for file in sorted(run_files - files):
            data = sorted(set(small.get(file, [])) - taken)
            taken.update(data)
            group += data
        files |= run_files
        groups.append(group)

    # Each group is an output section of its own: the linker pools the
    # constant strings of an output section, and a run's strings belong
    # beside its code.
    with open(out_path, "w") as out:
        out.write(
            "/* Generated by scripts/hot-sections from profiles of the\n"
            "   launcher's runs: the code that they run and the small\n"
            "   read-only data beside it, gathered at the start of the\n"
            "   program's code, so that a run touches few of its pages.\n"
            "   Sections named here that a build lacks are skipped. */\n"
            "SECTIONS\n{\n")
        for n, group in enumerate(groups):
            out.write("  .text.lumbrel_hot%d :\n  {\n" % n)
            if n == 0:
                out.write("    *lumbrel_warm.o(.text.lumbrel_warm)\n")
            for selector in group:
                if "lumbrel_warm.o" not in selector:
                    out.write("    %s\n" % selector)
            out.write("  }\n")
        out.write("}\nINSERT BEFORE .text;\n")
    print("%s: %s selectors" % (out_path, " + ".join(
        str(len(g)) for g in groups)))


if __name__ == "__main__":
    main()
