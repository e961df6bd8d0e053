#!/usr/bin/env python3
"""The image check must reject what the loader would: each case damages one
property of a sound image and expects exactly the checks about it to fail.

    test_check_image.py IMAGE MAP ENTRY EXPORTS
"""
import os
import shutil
import struct
import sys
import tempfile
import unittest

import pefile

# The sibling modules are imported from the source tree: leave no caches there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402

IMAGE, MAP, ENTRY, EXPORTS = sys.argv[1:5]


def set_checksum(pe):
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()


def rename_import(old, new):
    def mutate(pe):
        for entry in pe.DIRECTORY_ENTRY_IMPORT:
            for symbol in entry.imports:
                if symbol.name == old:
                    offset = pe.get_offset_from_rva(symbol.hint_name_table_rva + 2)
                    pe.set_bytes_at_offset(offset, new)
    return mutate


def rename_module(new):
    def mutate(pe):
        entry = pe.DIRECTORY_ENTRY_IMPORT[0]
        pe.set_bytes_at_offset(pe.get_offset_from_rva(entry.struct.Name), new)
    return mutate


def drop_thunk_of(name):
    """Points the jump thunk of one import at another import's slot, so that
    nothing in the code reaches the first slot any more."""
    def mutate(pe):
        slots = {s.name: s.address for e in pe.DIRECTORY_ENTRY_IMPORT for s in e.imports}
        victim = slots[name]
        other = next(address for n, address in slots.items() if n != name)
        text = next(s for s in pe.sections if s.Name.startswith(b".text"))
        code = text.get_data()
        pattern = b"\xff\x25" + struct.pack("<I", victim)
        position = code.index(pattern)
        pe.set_bytes_at_offset(text.PointerToRawData + position + 2, struct.pack("<I", other))
    return mutate


def writable_code(pe):
    text = next(s for s in pe.sections if s.Name.startswith(b".text"))
    text.Characteristics |= check_image.IMAGE_SCN_MEM_WRITE


def tls_directory(pe):
    tls = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]]
    tls.VirtualAddress = pe.sections[1].VirtualAddress
    tls.Size = 24


def strip_relocations(pe):
    pe.FILE_HEADER.Characteristics |= check_image.IMAGE_FILE_RELOCS_STRIPPED


# (name, mutation, re-sum the checksum after it, checks expected to fail)
CASES = [
    ("checksum left zero", lambda pe: setattr(pe.OPTIONAL_HEADER, "CheckSum", 0), False,
     ["checksum right"]),
    ("checksum stale after a change",
     lambda pe: setattr(pe.OPTIONAL_HEADER, "MajorImageVersion", 7), False, ["checksum right"]),
    ("machine x86-64", lambda pe: setattr(pe.FILE_HEADER, "Machine", 0x8664), True,
     ["machine i386"]),
    ("windows GUI subsystem", lambda pe: setattr(pe.OPTIONAL_HEADER, "Subsystem", 2), True,
     ["subsystem native"]),
    ("subsystem version 6.0", lambda pe: (
        setattr(pe.OPTIONAL_HEADER, "MajorSubsystemVersion", 6),
        setattr(pe.OPTIONAL_HEADER, "MinorSubsystemVersion", 0)), True,
     ["subsystem version 5.01"]),
    ("entry point off the entry routine",
     lambda pe: setattr(pe.OPTIONAL_HEADER, "AddressOfEntryPoint",
                        pe.OPTIONAL_HEADER.AddressOfEntryPoint + 0x10), True,
     ["entry point is "]),
    ("decorated import name", rename_import(b"memcpy", b"memc@1"), True,
     ["undecorated: ntoskrnl.exe!memc@1", "a documented XP-era export: ntoskrnl.exe!memc@1"]),
    ("import the kernel does not export", rename_import(b"DbgPrint", b"DbgPrinx"), True,
     ["a documented XP-era export: ntoskrnl.exe!DbgPrinx"]),
    ("import from another module", rename_module(b"ntoskrnl.exx"), True,
     ["imported from the kernel: ", "a documented XP-era export: "]),
    ("import nothing calls", drop_thunk_of(b"ProbeForWrite"), True,
     ["used by the code: ntoskrnl.exe!ProbeForWrite"]),
    ("writable code section", writable_code, True, ["section .text not both writable"]),
    ("TLS directory", tls_directory, True, ["no TLS directory"]),
    ("relocations stripped", strip_relocations, True, ["base relocations present"]),
]


class CheckImageRejects(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorvel-check-")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def failures_of(self, path):
        report, _, _, _ = check_image.check_image(path, MAP, ENTRY, EXPORTS)
        return [what for _, what, _ in report.failures]

    def test_sound_image_passes(self):
        self.assertEqual(self.failures_of(IMAGE), [])

    def test_an_import_newer_than_the_floor_is_caught(self):
        # The same image against a list in which one of its imports came later.
        newer = os.path.join(self.directory, "exports.txt")
        with open(EXPORTS) as source, open(newer, "w") as target:
            for line in source:
                fields = line.split()
                if fields[:2] == ["ntoskrnl.exe", "DbgPrint"]:
                    line = "ntoskrnl.exe DbgPrint 6.0\n"
                target.write(line)
        report, _, _, _ = check_image.check_image(IMAGE, MAP, ENTRY, newer)
        self.assertEqual([what for _, what, _ in report.failures],
                         ["exported from %s on: ntoskrnl.exe!DbgPrint" % check_image.FLOOR])

    def test_each_damage_is_caught(self):
        for name, mutate, resum, expected in CASES:
            with self.subTest(name):
                pe = pefile.PE(IMAGE)
                mutate(pe)
                if resum:
                    set_checksum(pe)
                path = os.path.join(self.directory, "damaged.sys")
                pe.write(path)
                pe.close()
                if resum:
                    # pefile sums the image as it was read; sum the written one.
                    written = pefile.PE(path)
                    written.OPTIONAL_HEADER.CheckSum = written.generate_checksum()
                    written.write(path + ".1")
                    written.close()
                    os.replace(path + ".1", path)
                failures = self.failures_of(path)
                for prefix in expected:
                    self.assertTrue(any(f.startswith(prefix) for f in failures),
                                    "%s: expected a failure %r, got %r" % (name, prefix, failures))
                unexpected = [f for f in failures
                              if not any(f.startswith(p) for p in expected)]
                self.assertEqual(unexpected, [], name)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
