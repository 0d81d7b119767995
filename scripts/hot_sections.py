#!/usr/bin/env python3
"""The launcher's hot-code linker script: written from profiles of its runs,
checked against a link, stamped with the tools it was made with.

    hot_sections.py write MAP STAMP OUT.ld PROFILE...
    hot_sections.py check MAP SCRIPT.ld
    hot_sections.py stamp OUT SCRIPT.ld CURL_SOURCE FILE...

write: MAP is the linker map of the profiled launcher; each PROFILE is a
callgrind output (--dump-instr=yes) of one of its runs, the runs whose
start-up must be fastest first. OUT.ld gathers, at the start of the code,
one output section per run: the input sections that the run executed and
the runs before it did not, then the small read-only data of the same
files. Each page of the program that a run first touches costs a page
fault, and the kernel maps 64 KiB around it: a few contiguous pages instead
of code spread over megabytes make a short run cheaper. Its header records
the compiler and libraries of STAMP (written by `stamp`).

check: fails when a group of SCRIPT.ld has lost a real part of what it
names in the link that MAP describes (see check()).

stamp: writes to OUT the Debian packages (name and version) of FILE... (the
compiler and the libraries linked) and the version of the curl source in
CURL_SOURCE, and prints each line in which SCRIPT.ld's header differs.
"""
import bisect
import os
import re
import subprocess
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


def parse_selectors(path):
    """What the hot output sections of a link got, by the selector that
    placed it: {group: {selector: bytes}}, in the linker map's order."""
    groups, group, selector = {}, None, None
    section_line = re.compile(r"^ (\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+\S")
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(\.text\.lumbrel_hot\d+)(\s|$)", line)
        if m:
            group, selector = m.group(1), None
            groups[group] = {}
        elif group is None:
            continue
        elif line and not line.startswith(" "):
            group = None
        elif line.startswith(" *") and not line.startswith(" *fill*"):
            selector = line.strip()
            groups[group].setdefault(selector, 0)
        elif selector:
            m = section_line.match(line)
            if m:
                groups[group][selector] += int(m.group(2), 16)
    return groups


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


# A group of the script must still get this share of its selectors, and of
# those of each library that it names at least LIBRARY_MIN times (see check).
GROUP_SHARE = 0.9
LIBRARY_SHARE = 0.75
LIBRARY_MIN = 10


def check(map_path, script_path):
    """Whether each hot group still gets what the script names.

    A selector counts when it placed at least one input section that is not
    empty. A few selectors that match nothing are normal (code that a
    compiler inlines or a library drops); what must not go unnoticed is a
    group that loses a real part of its contents, which is what a new
    compiler, a new version of a library or a renamed file or library does:
    then a whole library's selectors match nothing. So each group must get
    GROUP_SHARE of its selectors, and of those of each library (the archive
    before the selector's ":") that it names at least LIBRARY_MIN times,
    LIBRARY_SHARE. Returns the process's exit status.
    """
    if os.environ.get("LUMBREL_SANITIZED") == "1":
        print("skipped: the sanitizer build keeps the default order")
        return 77
    named, group = {}, None
    for line in open(script_path):
        m = re.match(r"^  (\.text\.lumbrel_hot\d+) :", line)
        if m:
            group = named.setdefault(m.group(1), [])
        elif group is not None and line.startswith("    *"):
            group.append(line.strip())
    placed = parse_selectors(map_path)
    failures = []
    for group in named:
        selectors = placed.get(group)
        if selectors is None or list(selectors) != named[group]:
            failures.append("%s: the link did not use this script's %s "
                            "(build again)" % (map_path, group))
            continue
        parts = {"all": list(selectors.items())}
        for selector, size in selectors.items():
            library = re.match(r"^\*([^:(]+\.a):", selector)
            if library:
                parts.setdefault(library.group(1), []).append((selector, size))
        for part, items in parts.items():
            if part != "all" and len(items) < LIBRARY_MIN:
                continue
            share = GROUP_SHARE if part == "all" else LIBRARY_SHARE
            lost = [selector for selector, size in items if not size]
            got = len(items) - len(lost)
            print("%s %s: %d of %d selectors placed" %
                  (group, part, got, len(items)))
            if got < share * len(items):
                failures.append("%s %s: %d of %d selectors placed, less than "
                                "%d%%; for example:\n  %s" %
                                (group, part, got, len(items), share * 100,
                                 "\n  ".join(lost[:5])))
    for failure in failures:
        print(failure)
    if any("selectors placed" in failure for failure in failures):
        print("%s has lost much of what it gathers: scripts/hot-sections "
              "writes it again" % script_path)
    return 1 if failures else 0


def package_of(path):
    """The Debian package (name and version) that holds `path`, else the
    file's name and "-"."""
    real = os.path.realpath(path)
    try:
        owner = subprocess.run(["dpkg-query", "-S", real], capture_output=True,
                               text=True, check=True).stdout
        # "libz-dev:amd64: PATH": the version of that architecture's
        # package, where other architectures have theirs installed too.
        qualified = owner.split(": ")[0].split(",")[0].strip()
        name = qualified.split(":")[0]
        version = subprocess.run(
            ["dpkg-query", "-W", "-f=${Version}", qualified],
            capture_output=True, text=True, check=True).stdout.strip()
        return name, version
    except (OSError, subprocess.CalledProcessError):
        return os.path.basename(real), "-"


def make_stamp(curl_source, files):
    """The stamp's lines: the packages of the compiler `files[0]`, of the C
    and C++ libraries it links and of the other `files`, then the version of
    Debian's curl source at `curl_source` ("curl-source")."""
    compiler, files = files[0], list(files)
    for library in ("libc.a", "libstdc++.a"):
        try:
            found = subprocess.run([compiler, "-print-file-name=" + library],
                                   capture_output=True, text=True,
                                   check=True).stdout.strip()
            files.append(found)
        except (OSError, subprocess.CalledProcessError):
            pass
    lines = []
    for name, version in map(package_of, files):
        if "%s %s" % (name, version) not in lines:
            lines.append("%s %s" % (name, version))
    version = "-"
    try:
        changelog = open(os.path.join(curl_source, "debian", "changelog"))
        m = re.match(r"^\S+ \((\S+)\)", changelog.readline())
        version = m.group(1) if m else version
    except OSError:
        pass
    lines.append("curl-source %s" % version)
    return lines


STAMP_INTRO = "   Made with these compiler and libraries:"


def read_stamp(script_path):
    """The stamp's lines in the header of a script written by `write`."""
    lines, inside = [], False
    for line in open(script_path):
        line = line.rstrip("\n")
        if line == STAMP_INTRO:
            inside = True
        elif inside:
            m = re.match(r"^     (\S+ \S+)( \*/)?$", line)
            if not m:
                break
            lines.append(m.group(1))
            if m.group(2):
                break
    return lines


def stamp(out_path, script_path, curl_source, files):
    """Writes the stamp and prints how the script's differs from it."""
    lines = make_stamp(curl_source, files)
    with open(out_path, "w") as out:
        out.write("".join(line + "\n" for line in lines))
    made = dict(line.split(" ", 1) for line in read_stamp(script_path))
    here = dict(line.split(" ", 1) for line in lines)
    for name in sorted(set(made) | set(here)):
        if made.get(name) != here.get(name):
            print("%s: %s in this build, %s in the list" %
                  (name, here.get(name, "none"), made.get(name, "none")))
    return 0


def header(made_with):
    """The script's opening comment, with the stamp's lines `made_with`."""
    return ("/* Generated by scripts/hot-sections from profiles of the\n"
            "   launcher's runs: the code that they run and the small\n"
            "   read-only data beside it, gathered at the start of the\n"
            "   program's code, so that a run touches few of its pages.\n"
            "   Sections named here that a build lacks are skipped; the\n"
            "   test hot_sections fails when much of a group is missing, and\n"
            "   configuring a build warns when its compiler or libraries\n"
            "   differ from those it was made with.\n" +
            STAMP_INTRO + "\n" +
            "\n".join("     " + line for line in made_with) + " */\n")


def write(map_path, stamp_path, out_path, profiles):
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
    made_with = [line for line in open(stamp_path).read().split("\n") if line]
    with open(out_path, "w") as out:
        out.write(header(made_with) + "SECTIONS\n{\n")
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
    return 0


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "write":
        return write(args[0], args[1], args[2], args[3:])
    if command == "check":
        return check(args[0], args[1])
    if command == "stamp":
        return stamp(args[0], args[1], args[2], args[3:])
    print("usage: hot_sections.py write|check|stamp ...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
