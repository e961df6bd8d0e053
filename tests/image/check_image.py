#!/usr/bin/env python3
"""Checks a kernel image as the Windows loader and a reviewer would: the
machine, subsystem and version, the entry point, what it imports and from
where, base relocations, the checksum, no TLS, no writable code, and no
import that the code never calls.

    check_image.py IMAGE --map MAP --entry ROUTINE --exports LIST

Exit status 0 when every check passes, 1 otherwise.
"""
import argparse
import os
import re
import sys

import pefile

# The sibling modules are imported from the source tree: leave no caches there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import imagetools  # noqa: E402

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_NATIVE = 1
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_SCN_CNT_CODE = 0x00000020
KERNEL = "ntoskrnl.exe"
HAL = "hal.dll"
# On i386 the HAL keeps the spin-lock routines; nothing else comes from it.
HAL_ROUTINES = {"KfAcquireSpinLock", "KfReleaseSpinLock"}
# The oldest kernel the images claim to run on (the README's first lines,
# docs/drivers.md):
# every import must be exported there. The registry monitor's unload needs
# KeFlushQueuedDpcs, which came with XP Service Pack 2.
FLOOR = "5.1sp2"


def version_key(since):
    """"5.1sp2" -> (5, 1, 2); "5.0" -> (5, 0, 0)."""
    release, _, service_pack = since.lower().partition("sp")
    major, _, minor = release.partition(".")
    return (int(major), int(minor or 0), int(service_pack or 0))


def read_export_list(path):
    """module -> {name: since} from the list of documented exports."""
    exports = {}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            exports.setdefault(fields[0].lower(), {})[fields[1]] = fields[2]
    return exports


def imports_of(pe):
    """[(module, name or None, IAT slot VA)] in the image's order."""
    found = []
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        module = entry.dll.decode("latin-1")
        for symbol in entry.imports:
            name = symbol.name.decode("latin-1") if symbol.name else None
            found.append((module, name, symbol.address))
    return found


def referenced_slots(pe, instructions):
    """IAT slots that live code reaches: a slot counts when an instruction
    other than its own jump thunk uses it, or when the address of a thunk that
    uses it appears in another instruction (a call or jump to it, or the
    handler address that a guard's prologue stores)."""
    base = pe.OPTIONAL_HEADER.ImageBase
    thunks = {}
    for ins in instructions:
        match = re.fullmatch(r"dword ptr \[(0x[0-9a-f]+|\d+)\]", ins.operands)
        if ins.mnemonic == "jmp" and match:
            thunks[ins.address] = int(match.group(1), 0) - base
    used = set()
    for ins in instructions:
        if ins.address in thunks:
            continue
        for token in re.findall(r"\b(0x[0-9a-f]+|\d+)\b", ins.operands):
            value = int(token, 0)
            if value in thunks:
                used.add(thunks[value])
            elif value >= base:
                used.add(value - base)
    return used


class Report:
    def __init__(self, title):
        self.title = title
        self.results = []

    def check(self, ok, what, detail=""):
        self.results.append((bool(ok), what, detail))

    @property
    def failures(self):
        return [r for r in self.results if not r[0]]


def check_image(image_path, map_path, entry_routine, export_list_path):
    pe = pefile.PE(image_path)
    report = Report(os.path.basename(image_path))
    header = pe.OPTIONAL_HEADER
    exports = read_export_list(export_list_path)

    report.check(pe.FILE_HEADER.Machine == IMAGE_FILE_MACHINE_I386, "machine i386",
                 "machine 0x%x" % pe.FILE_HEADER.Machine)
    report.check(header.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC, "32-bit optional header")
    report.check(header.Subsystem == IMAGE_SUBSYSTEM_NATIVE, "subsystem native",
                 "subsystem %d" % header.Subsystem)
    version = (header.MajorSubsystemVersion, header.MinorSubsystemVersion)
    report.check(version == (5, 1), "subsystem version 5.01", "version %d.%02d" % version)

    # The entry point is the driver's own entry routine, in a code section.
    symbols = imagetools.read_map(map_path)
    entry_va = header.ImageBase + header.AddressOfEntryPoint
    named = [s for s, va in symbols.items()
             if va == entry_va and imagetools.routine_name(s) == entry_routine]
    report.check(named, "entry point is " + entry_routine,
                 "entry at 0x%x is %s" % (entry_va,
                                          [s for s, va in symbols.items() if va == entry_va]))
    entry_section = pe.get_section_by_rva(header.AddressOfEntryPoint)
    report.check(entry_section is not None
                 and entry_section.Characteristics & IMAGE_SCN_MEM_EXECUTE,
                 "entry point lies in executable code")

    # Imports: by name, undecorated, from the kernel (and the HAL for the
    # spin locks only), each one a documented export.
    imports = imports_of(pe)
    report.check(imports, "imports present")
    for module, name, _ in imports:
        label = "%s!%s" % (module, name)
        report.check(module.lower() in (KERNEL, HAL), "imported from the kernel: " + label)
        report.check(name is not None, "imported by name: " + label)
        if name is None:
            continue
        report.check("@" not in name and not name.startswith("?"), "undecorated: " + label)
        if module.lower() == HAL:
            report.check(name in HAL_ROUTINES, "HAL import is a spin-lock routine: " + label)
        since = exports.get(module.lower(), {}).get(name)
        report.check(since is not None, "a documented XP-era export: " + label)
        if since is not None:
            report.check(version_key(since) <= version_key(FLOOR),
                         "exported from %s on: %s" % (FLOOR, label), "since " + since)

    # Nothing imported that the code does not use.
    instructions = imagetools.disassemble(image_path)
    used = referenced_slots(pe, instructions)
    for module, name, slot_va in imports:
        slot = slot_va - header.ImageBase
        report.check(slot in used, "used by the code: %s!%s" % (module, name))

    # Relocations: the kernel loads drivers wherever it has room.
    relocations = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
    report.check(relocations and not pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED,
                 "base relocations present")

    expected = pe.generate_checksum()
    report.check(header.CheckSum != 0 and header.CheckSum == expected, "checksum right",
                 "field 0x%08x, computed 0x%08x" % (header.CheckSum, expected))

    tls = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]]
    report.check(tls.VirtualAddress == 0 and tls.Size == 0, "no TLS directory")

    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode("latin-1")
        flags = section.Characteristics
        report.check(not (flags & IMAGE_SCN_MEM_WRITE and flags & IMAGE_SCN_MEM_EXECUTE),
                     "section %s not both writable and executable" % name)
        # Static constructors would never run: there is no C run time.
        report.check(not name.startswith(".CRT"), "section %s is no constructor table" % name)
    code = [s for s in pe.sections if s.Characteristics & IMAGE_SCN_CNT_CODE]
    report.check(code, "a code section exists")
    return report, pe, imports, exports


def print_report(report, pe, imports, exports):
    print("==", report.title)
    print("   file size %d bytes, image size %d bytes, entry 0x%x, checksum 0x%08x" % (
        len(pe.__data__), pe.OPTIONAL_HEADER.SizeOfImage,
        pe.OPTIONAL_HEADER.AddressOfEntryPoint, pe.OPTIONAL_HEADER.CheckSum))
    for section in pe.sections:
        print("   section %-8s %6d bytes  0x%08x" % (
            section.Name.rstrip(b"\0").decode("latin-1"), section.Misc_VirtualSize,
            section.Characteristics))
    modules = {}
    for module, name, _ in imports:
        modules.setdefault(module, []).append(name)
    for module, names in modules.items():
        print("   imports %s (%d):" % (module, len(names)))
        for name in sorted(n or "?" for n in names):
            since = exports.get(module.lower(), {}).get(name, "unlisted")
            print("      %-34s since %s" % (name, since))
    for ok, what, detail in report.results:
        if not ok:
            print("   FAIL", what, ("- " + detail) if detail else "")
    passed = len(report.results) - len(report.failures)
    print("   %d passed, %d failed" % (passed, len(report.failures)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--map", required=True)
    parser.add_argument("--entry", required=True)
    parser.add_argument("--exports", required=True)
    args = parser.parse_args()
    report, pe, imports, exports = check_image(args.image, args.map, args.entry, args.exports)
    print_report(report, pe, imports, exports)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
