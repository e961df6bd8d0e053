"""Reading the kernel images: the linker's map, routine names and the
disassembly of the code section. Shared by the image check and the guard
check."""
import re
import shutil
import subprocess

OBJDUMP_NAMES = ("llvm-objdump-14", "llvm-objdump")

_MAP_LINE = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{8,16})\s")
_INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s*\t(\S+)(?:\t(.*))?$")


def objdump():
    for name in OBJDUMP_NAMES:
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("llvm-objdump-14 is needed")


def read_map(path):
    """Every symbol of an lld-link /MAP file: name -> virtual address."""
    symbols = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            match = _MAP_LINE.match(line)
            if match:
                symbols[match.group(3)] = int(match.group(4), 16)
    return symbols


def routine_name(symbol):
    """The source name of a decorated symbol: ?Name@@..., _Name@N, @Name@N,
    _Name, __imp_<any of these>."""
    if symbol.startswith("__imp_"):
        symbol = symbol[len("__imp_"):]
    if symbol.startswith("?"):
        return symbol[1:].split("@", 1)[0]
    match = re.match(r"^[_@]([^@]+)(?:@\d+)?$", symbol)
    if match:
        return match.group(1)
    return symbol


class Instruction:
    __slots__ = ("address", "mnemonic", "operands", "size")

    def __init__(self, address, mnemonic, operands):
        self.address = address
        self.mnemonic = mnemonic
        self.operands = operands
        self.size = 0

    def __repr__(self):
        return "%08x: %s %s" % (self.address, self.mnemonic, self.operands)


def disassemble(image_path):
    """The executable sections in Intel syntax, as a list of instructions in
    address order, each knowing its size."""
    output = subprocess.run(
        [objdump(), "-d", "-M", "intel", "--no-show-raw-insn", image_path],
        check=True, stdout=subprocess.PIPE).stdout.decode("latin-1")
    instructions = []
    for line in output.splitlines():
        match = _INSTRUCTION.match(line)
        if not match:
            continue
        operands = (match.group(3) or "").split("#", 1)[0].strip()
        # Symbolised targets ("0x11040 <foo+0x40>") keep only the address.
        operands = re.sub(r"\s*<[^>]*>", "", operands)
        instructions.append(Instruction(int(match.group(1), 16), match.group(2), operands))
    for current, following in zip(instructions, instructions[1:]):
        current.size = following.address - current.address
    if instructions:
        instructions[-1].size = 1
    return instructions
