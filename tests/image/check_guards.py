#!/usr/bin/env python3
"""The foreign-memory rule, checked on the machine code of a kernel image.

On i386 a structured-exception guard (__try/__except, _except_handler3)
catches a fault only inside a call made from the guarded body: an inline load
or store of the body itself that faults is not covered. The drivers therefore
touch foreign memory (the client's buffer, the notification's parameters and
whatever those point at) only through out-of-line calls. This check proves it
for the compiled code, routine by routine:

1. It runs every routine of the image symbolically (registers and stack slots
   hold expressions: the routine's arguments, loads, call results), finds each
   guard (the frame linked into fs:[0] with _except_handler3 and its try
   level) and which instructions run with the try level at 0 or above.
2. Foreign values are
   - the address arguments of ForeignRead, ForeignWrite, ProbeForWrite and
     MmIsAddressValid, and what goes through ForeignAddress, ForeignOffset
     and ForeignRawAddress;
   - the request's UserBuffer and Type3InputBuffer (loaded from a request
     that a dispatch routine received) and the registry callback's
     parameter record (its third argument);
   - every word that ForeignRead copied into a local (the pointers inside a
     parameter record), and what a routine loads through a pointer to such
     a local;
   - interprocedurally, whatever a caller passes at a position that some
     routine treats as foreign, and the other way round.
3. It then reports every memory operand whose address is built from a
   foreign value, anywhere in the image (inside a guard: an access the guard
   would not catch; outside: an unguarded access), and every call of
   ForeignRead, ForeignWrite or ProbeForWrite that runs neither in a guarded
   stretch nor in a routine that only guarded stretches call.

    check_guards.py IMAGE --map MAP [--expect-faulty NAME ...]

With --expect-faulty the check passes only when exactly the named routines
are reported (the self-test on the fixture image). Exit status 0 or 1.
"""
import argparse
import os
import re
import struct
import sys

import pefile

# The sibling modules are imported from the source tree: leave no caches there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import imagetools  # noqa: E402

IRP_USER_BUFFER = 0x3C
IRP_CURRENT_STACK_LOCATION = 0x60
STACK_TYPE3_INPUT_BUFFER = 0x10
DRIVER_MAJOR_FUNCTION = 0x38
DRIVER_MAJOR_FUNCTION_END = 0x38 + 4 * 0x1C
REGISTERS = ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi")
SUBREGISTERS = {
    "al": "eax", "ah": "eax", "ax": "eax", "cl": "ecx", "ch": "ecx", "cx": "ecx",
    "dl": "edx", "dh": "edx", "dx": "edx", "bl": "ebx", "bh": "ebx", "bx": "ebx",
    "si": "esi", "di": "edi", "bp": "ebp", "sp": "esp",
}
# Routines whose address argument is foreign: name -> stack argument index.
FOREIGN_SINKS = {"ForeignRead": 1, "ForeignWrite": 0, "ProbeForWrite": 0}
FOREIGN_MARKERS = {"MmIsAddressValid": 0}
# The guard's own helpers: every argument is foreign, and so is the result.
FOREIGN_HELPERS = ("ForeignAddress", "ForeignOffset", "ForeignRawAddress")
MAX_LOAD_DEPTH = 3
ENTRY_SP = ("sp",)


# Values: a set of base atoms plus an offset (None when unknown). A constant
# has no base. Atoms are tuples; see the module text for their meaning.
class Value:
    __slots__ = ("bases", "offset")

    def __init__(self, bases=frozenset(), offset=0):
        self.bases = frozenset(bases)
        self.offset = offset

    def __eq__(self, other):
        return (isinstance(other, Value) and self.bases == other.bases
                and self.offset == other.offset)

    def __hash__(self):
        return hash((self.bases, self.offset))

    def __repr__(self):
        return "Value(%s%+s)" % (sorted(map(str, self.bases)), self.offset)

    def plus(self, other):
        offset = None if self.offset is None or other.offset is None else signed(
            self.offset + other.offset)
        return Value(self.bases | other.bases, offset)

    def shifted(self, amount):
        return Value(self.bases, None if self.offset is None else signed(self.offset + amount))

    def single(self):
        return next(iter(self.bases)) if len(self.bases) == 1 else None

    def constant(self):
        return self.offset if not self.bases else None


def signed(number):
    number &= 0xFFFFFFFF
    return number - (1 << 32) if number & 0x80000000 else number


def atom(*parts):
    return Value({tuple(parts)}, 0)


def constant(number):
    return Value(frozenset(), signed(number))


def is_stack(value):
    base = value.single()
    return base is not None and base[0] in ("sp", "spx") and value.offset is not None


def load_depth(base):
    depth = 0
    while base and base[0] == "load":
        depth += 1
        base = base[1]
    return depth


class Routine:
    def __init__(self, name, symbol, start, end):
        self.name = name
        self.symbol = symbol
        self.start = start
        self.end = end
        self.instructions = []
        self.states = {}
        self.guard_frames = []        # (node offset, scope table VA)
        self.handlers = {}            # handler address -> enclosing level
        self.pops = 0
        self.argument_words = None    # stack words read above the return address
        self.calls = []               # (instruction, target, args, state)
        self.accesses = []            # (instruction, address Value, guarded)
        self.roots = set()
        self.param_kinds = {}         # argument key -> set of kinds
        self.violations = []
        self.unguarded_sinks = []


class Image:
    def __init__(self, image_path, map_path):
        self.pe = pefile.PE(image_path)
        self.base = self.pe.OPTIONAL_HEADER.ImageBase
        self.symbols = imagetools.read_map(map_path)
        self.instructions = imagetools.disassemble(image_path)
        self.by_address = {ins.address: ins for ins in self.instructions}
        self.thunks = {}      # thunk address -> (routine name, bytes popped)
        self.routines = {}    # start address -> Routine
        self.names = {}       # address -> routine name
        self._find_thunks()
        self._find_routines()

    def dword(self, va):
        return struct.unpack("<I", self.pe.get_data(va - self.base, 4))[0]

    def _find_thunks(self):
        for symbol, va in self.symbols.items():
            if symbol.startswith("__imp_"):
                continue
            ins = self.by_address.get(va)
            if ins and ins.mnemonic == "jmp" and ins.operands.startswith("dword ptr ["):
                match = re.match(r"^[_@]?([^@]+)(?:@(\d+))?$", symbol)
                name = match.group(1) if match else symbol
                argument_bytes = int(match.group(2)) if match and match.group(2) else 0
                if symbol.startswith("@"):
                    argument_bytes = max(0, argument_bytes - 8)   # fastcall: two in registers
                self.thunks[va] = (name, argument_bytes)

    def _find_routines(self):
        text = [s for s in self.pe.sections if s.Characteristics & 0x20000000]
        ranges = [(self.base + s.VirtualAddress, self.base + s.VirtualAddress + s.Misc_VirtualSize)
                  for s in text]
        starts = {}
        for symbol, va in self.symbols.items():
            if va in self.thunks or symbol.startswith("__imp_") or symbol.startswith("$"):
                continue
            if any(lo <= va < hi for lo, hi in ranges):
                starts.setdefault(va, symbol)
        addresses = sorted(set(starts) | set(self.thunks))
        for index, va in enumerate(addresses):
            if va in self.thunks:
                continue
            end = addresses[index + 1] if index + 1 < len(addresses) else max(
                hi for lo, hi in ranges if lo <= va < hi)
            symbol = starts[va]
            name = imagetools.routine_name(symbol)
            if symbol.startswith("?filt$"):
                name = "filter of " + symbol.split("@")[2]
            routine = Routine(name, symbol, va, end)
            routine.instructions = [i for i in self.instructions if va <= i.address < end]
            rets = [i for i in routine.instructions if i.mnemonic == "ret"]
            if rets and rets[0].operands:
                routine.pops = int(rets[0].operands, 0)
            self.routines[va] = routine
            self.names[va] = name

    def callee_name(self, target):
        if target in self.thunks:
            return self.thunks[target][0]
        return self.names.get(target)


# --- operands -------------------------------------------------------------

_NUMBER = r"(?:0x[0-9a-f]+|\d+)"


def parse_number(text):
    return int(text, 0)


def split_operands(text):
    parts, depth, current = [], 0, ""
    for char in text:
        if char == "[":
            depth += 1
        elif char == "]":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def memory_parts(operand):
    """(segment, [(register, scale)], displacement) of a memory operand, or
    None when the operand is not one."""
    match = re.search(r"(?:(\w+):)?\[([^\]]*)\]", operand)
    if not match:
        return None
    segment, inside = match.group(1), match.group(2).replace(" ", "")
    terms = re.findall(r"[+-]?[^+-]+", inside)
    registers, displacement = [], 0
    for term in terms:
        sign = -1 if term.startswith("-") else 1
        term = term.lstrip("+-")
        if "*" in term:
            left, right = term.split("*")
            if left.isdigit():
                registers.append((right, int(left)))
            else:
                registers.append((left, int(right)))
        elif term in REGISTERS:
            registers.append((term, 1))
        else:
            displacement += sign * parse_number(term)
    return segment, registers, displacement


def register_of(operand):
    operand = operand.strip()
    if operand in REGISTERS:
        return operand
    return SUBREGISTERS.get(operand)


# --- symbolic execution of one routine -------------------------------------

class State:
    __slots__ = ("regs", "slots")

    def __init__(self, regs, slots):
        self.regs = regs
        self.slots = slots

    def copy(self):
        return State(dict(self.regs), dict(self.slots))


def join(old, new, where):
    """Merges two states at an instruction; differing places become a phi
    atom of that place, so the merge is stable."""
    changed = False
    regs = dict(old.regs)
    for reg in REGISTERS:
        a, b = old.regs.get(reg), new.regs.get(reg)
        if a != b:
            phi = atom("phi", where, reg)
            if a != phi:
                regs[reg] = phi
                changed = True
    slots = dict(old.slots)
    for key in set(old.slots) | set(new.slots):
        a, b = old.slots.get(key), new.slots.get(key)
        if a != b:
            # The try level is a set of constants, so that guarded stretches
            # stay known across merges.
            if key[2] == "level" or (a is not None and isinstance(a, frozenset)):
                merged = (a if isinstance(a, frozenset) else frozenset()) | (
                    b if isinstance(b, frozenset) else frozenset())
                if merged != a:
                    slots[key] = merged
                    changed = True
                continue
            phi = atom("phi", where, key)
            if a != phi:
                slots[key] = phi
                changed = True
    return State(regs, slots), changed


class Analyzer:
    def __init__(self, image):
        self.image = image
        self.dispatch = set()
        self.callbacks = set()

    # The routines the kernel calls with a request or a parameter record:
    # those stored into the driver object's dispatch table, and the routine
    # handed to CmRegisterCallback.
    def find_kernel_entries(self):
        for routine in self.image.routines.values():
            for ins in routine.instructions:
                if ins.mnemonic != "mov":
                    continue
                operands = split_operands(ins.operands)
                if len(operands) != 2:
                    continue
                parts = memory_parts(operands[0])
                value = re.fullmatch(_NUMBER, operands[1])
                if parts and value and DRIVER_MAJOR_FUNCTION <= parts[2] < DRIVER_MAJOR_FUNCTION_END:
                    target = parse_number(operands[1])
                    if target in self.image.routines:
                        self.dispatch.add(target)

    def argument_words(self, target):
        """How many stack words a call passes: what a stdcall callee pops, or
        what an internal callee reads above its return address."""
        if target in self.image.thunks:
            popped = self.image.thunks[target][1]
            return popped // 4 if popped else 8
        routine = self.image.routines.get(target)
        if routine is None:
            return 8
        if routine.pops:
            return routine.pops // 4
        return routine.argument_words if routine.argument_words is not None else 8

    def analyze(self, routine):
        routine.states = {}
        routine.calls = []
        routine.accesses = []
        routine.guard_frames = []
        regs = {reg: atom("in", reg) for reg in REGISTERS}
        regs["esp"] = Value({ENTRY_SP}, 0)
        slots = {}
        for index in range(1, 16):
            slots[(ENTRY_SP, 4 * index, "word")] = atom("in", 4 * index)
        entry = State(regs, slots)
        self.propagate(routine, routine.start, entry)
        # Stretches that run with a try level of 0 or above.
        self.collect(routine)

    def slot_key(self, value):
        return (value.single(), value.offset, "word")

    def level_key(self, routine, state):
        if not routine.guard_frames:
            return None
        node = routine.guard_frames[0][0]
        return (node.single(), node.offset + 12, "level")

    def read(self, state, operand, routine, ins, record=True):
        """The value of an operand; memory operands are recorded as accesses."""
        reg = register_of(operand)
        if reg:
            return state.regs[reg]
        if re.fullmatch(_NUMBER, operand.strip()):
            return constant(parse_number(operand.strip()))
        parts = memory_parts(operand)
        if parts is None:
            return atom("unk", ins.address, operand)
        address = self.address_of(state, parts)
        if parts[0]:           # fs:[...] is the thread's own block
            return atom("unk", ins.address, operand)
        if record:
            routine.accesses.append((ins, address, state))
        if is_stack(address):
            value = state.slots.get(self.slot_key(address))
            if value is None:
                key = self.slot_key(address)
                return atom("slot", key[0], key[1])
            if isinstance(value, frozenset):
                return constant(next(iter(value))) if len(value) == 1 else atom("level", ins.address)
            return value
        return self.load(address, ins)

    def load(self, address, ins):
        base = address.single()
        if base is not None and address.offset is not None and load_depth(base) < MAX_LOAD_DEPTH:
            return atom("load", base, address.offset)
        return atom("unk", ins.address, "load")

    def address_of(self, state, parts):
        _, registers, displacement = parts
        value = constant(displacement)
        for reg, scale in registers:
            part = state.regs[register_of(reg)]
            if scale == 1:
                value = value.plus(part)
            else:
                # A scaled index is a count, not a pointer.
                value = Value(value.bases, None)
        return value

    def write(self, state, operand, value, routine, ins):
        reg = register_of(operand)
        if reg:
            if reg == operand.strip():
                state.regs[reg] = value
            else:
                state.regs[reg] = atom("unk", ins.address, reg)
            return
        parts = memory_parts(operand)
        if parts is None or parts[0]:
            return
        address = self.address_of(state, parts)
        routine.accesses.append((ins, address, state))
        target = value.constant()
        if not is_stack(address) and address.offset is not None and target in self.image.routines \
                and DRIVER_MAJOR_FUNCTION <= address.offset < DRIVER_MAJOR_FUNCTION_END:
            # A routine stored into a driver object's dispatch table.
            self.dispatch.add(target)
        if is_stack(address):
            key = self.slot_key(address)
            level = self.level_key(routine, state)
            if level and key[:2] == level[:2] and value.constant() is not None:
                state.slots[level] = frozenset({value.constant()})
            else:
                state.slots[key] = value

    def step(self, routine, ins, state):
        """Executes one instruction; returns the successors with their states."""
        mnemonic, operands = ins.mnemonic, split_operands(ins.operands)
        following = ins.address + ins.size
        regs = state.regs

        if mnemonic in ("jmp",) and operands:
            target = operands[0]
            if re.fullmatch(_NUMBER, target):
                return [(parse_number(target), state)]
            table = memory_parts(target)
            if table and table[1] and table[1][0][1] == 4:
                # A jump table: consecutive addresses inside the routine.
                self.read(state, target, routine, ins)
                successors = []
                va = table[2]
                while True:
                    try:
                        entry = self.image.dword(va)
                    except Exception:
                        break
                    if not routine.start <= entry < routine.end:
                        break
                    successors.append((entry, state.copy()))
                    va += 4
                return successors
            return []
        if mnemonic.startswith("j") and operands and re.fullmatch(_NUMBER, operands[0]):
            return [(parse_number(operands[0]), state.copy()), (following, state)]
        if mnemonic in ("ret", "ud2", "int3", "hlt"):
            return []
        if mnemonic == "call":
            return [(following, self.call(routine, ins, operands, state))]

        if mnemonic == "push":
            value = self.read(state, operands[0], routine, ins)
            esp = regs["esp"].shifted(-4)
            regs["esp"] = esp
            if is_stack(esp):
                state.slots[self.slot_key(esp)] = value
            return [(following, state)]
        if mnemonic == "pop":
            esp = regs["esp"]
            value = state.slots.get(self.slot_key(esp)) if is_stack(esp) else None
            if value is None or isinstance(value, frozenset):
                value = atom("unk", ins.address, "pop")
            regs["esp"] = esp.shifted(4)
            self.write(state, operands[0], value, routine, ins)
            return [(following, state)]
        if mnemonic == "leave":
            regs["esp"] = regs["ebp"].shifted(4)
            saved = state.slots.get(self.slot_key(regs["ebp"])) if is_stack(regs["ebp"]) else None
            regs["ebp"] = saved if isinstance(saved, Value) else atom("unk", ins.address, "ebp")
            return [(following, state)]
        if mnemonic == "lea":
            parts = memory_parts(operands[1])
            self.write(state, operands[0], self.address_of(state, parts), routine, ins)
            return [(following, state)]
        if mnemonic == "mov":
            value = self.read(state, operands[1], routine, ins)
            self.note_frame(routine, ins, operands, state, value)
            self.write(state, operands[0], value, routine, ins)
            return [(following, state)]
        if mnemonic in ("movzx", "movsx"):
            self.read(state, operands[1], routine, ins)
            self.write(state, operands[0], atom("unk", ins.address, "scalar"), routine, ins)
            return [(following, state)]
        if mnemonic in ("xor", "sub") and len(operands) == 2 and operands[0] == operands[1] \
                and register_of(operands[0]):
            regs[register_of(operands[0])] = constant(0)
            return [(following, state)]
        if mnemonic in ("add", "sub") and len(operands) == 2:
            left = self.read(state, operands[0], routine, ins)
            right = self.read(state, operands[1], routine, ins)
            if mnemonic == "sub":
                number = right.constant()
                right = constant(-number) if number is not None else Value(right.bases, None)
            result = left.plus(right)
            if operands[0].strip() == "esp" and result.offset is None:
                result = atom("spx", ins.address)
            self.write(state, operands[0], result, routine, ins)
            return [(following, state)]
        if mnemonic in ("inc", "dec") and operands:
            left = self.read(state, operands[0], routine, ins)
            self.write(state, operands[0], left.shifted(1 if mnemonic == "inc" else -1),
                       routine, ins)
            return [(following, state)]
        if mnemonic in ("and", "or") and len(operands) == 2:
            left = self.read(state, operands[0], routine, ins)
            self.read(state, operands[1], routine, ins)
            if operands[0].strip() == "esp":
                self.write(state, operands[0], atom("spx", ins.address), routine, ins)
            else:
                # Masking keeps what a value was derived from.
                self.write(state, operands[0], Value(left.bases, None), routine, ins)
            return [(following, state)]
        if mnemonic in ("cmp", "test", "nop", "bt"):
            for operand in operands:
                self.read(state, operand, routine, ins)
            return [(following, state)]
        if mnemonic.startswith("rep") or mnemonic.startswith(("movs", "stos", "lods", "cmps", "scas")):
            # String instructions use esi and edi as addresses.
            for reg in ("esi", "edi"):
                routine.accesses.append((ins, regs[reg], state))
            for reg in ("esi", "edi", "ecx", "eax"):
                regs[reg] = atom("unk", ins.address, reg)
            return [(following, state)]
        if mnemonic in ("cdq",):
            regs["edx"] = atom("unk", ins.address, "edx")
            return [(following, state)]
        if mnemonic in ("mul", "imul", "div", "idiv"):
            for operand in operands:
                self.read(state, operand, routine, ins)
            for reg in ("eax", "edx"):
                regs[reg] = atom("unk", ins.address, reg)
            if len(operands) >= 2:
                self.write(state, operands[0], atom("unk", ins.address, "product"), routine, ins)
            return [(following, state)]
        if mnemonic == "xchg" and len(operands) == 2:
            a = self.read(state, operands[0], routine, ins)
            b = self.read(state, operands[1], routine, ins)
            self.write(state, operands[0], b, routine, ins)
            self.write(state, operands[1], a, routine, ins)
            return [(following, state)]
        # Anything else: read every operand, and the first one, when written,
        # becomes unknown (a count or a flag, not a pointer).
        for operand in operands:
            self.read(state, operand, routine, ins)
        if operands and not mnemonic.startswith(("cmp", "test", "bt")):
            self.write(state, operands[0], atom("unk", ins.address, "result"), routine, ins)
        return [(following, state)]

    def note_frame(self, routine, ins, operands, state, value):
        """Recognises the guard's frame: `mov fs:[0], reg` links a node whose
        scope table and try level sit at fixed offsets from it."""
        target = operands[0].replace(" ", "")
        if target.startswith("dwordptrfs:[0]") and is_stack(value):
            if not routine.guard_frames:
                table_value = state.slots.get((value.single(), value.offset + 8, "word"))
                table = table_value.constant() if isinstance(table_value, Value) else None
                routine.guard_frames.append((value, table))
                state.slots[(value.single(), value.offset + 12, "level")] = frozenset({-1})
                self.add_handlers(routine, value, table, state)

    def add_handlers(self, routine, node, table, state):
        """Each scope-table entry (enclosing level, filter, handler) makes its
        handler a further entry of the routine, reached with the frame's ebp."""
        if table is None:
            return
        va = table
        for _ in range(16):
            try:
                enclosing, _filter, handler = struct.unpack(
                    "<iII", self.image.pe.get_data(va - self.image.base, 12))
            except Exception:
                break
            if not routine.start <= handler < routine.end:
                break
            entry = State({reg: atom("handler", handler, reg) for reg in REGISTERS},
                          dict(state.slots))
            entry.regs["ebp"] = node.shifted(16)
            entry.slots[(node.single(), node.offset + 12, "level")] = frozenset({enclosing})
            routine.handlers[handler] = (enclosing, entry)
            va += 12

    def call(self, routine, ins, operands, state):
        regs = state.regs
        target_text = operands[0] if operands else ""
        target = None
        if re.fullmatch(_NUMBER, target_text):
            target = parse_number(target_text)
        else:
            self.read(state, target_text, routine, ins)
        esp = regs["esp"]
        args = {"ecx": regs["ecx"], "edx": regs["edx"]}
        if is_stack(esp):
            for index in range(self.argument_words(target)):
                value = state.slots.get((esp.single(), esp.offset + 4 * index, "word"))
                if isinstance(value, Value):
                    args[index] = value
        routine.calls.append((ins, target, args, state.copy()))

        name = self.image.callee_name(target) if target is not None else None
        pops = None
        if target in self.image.thunks:
            pops = self.image.thunks[target][1]
        elif target in self.image.routines:
            pops = self.image.routines[target].pops
        result = atom("ret", ins.address)
        if name in FOREIGN_HELPERS:
            result = Value(args.get(0, constant(0)).bases | {("ret", ins.address)}, None)
        # A local whose address goes to ForeignRead now holds foreign words.
        # Other calls leave the tracked locals as they were: a stale foreign
        # value can only make the check report more, never less.
        destination = args.get(0)
        if name == "ForeignRead" and destination is not None and is_stack(destination):
            size = args.get(2)
            length = 64
            if size is not None and size.constant() is not None:
                length = min(max(size.constant(), 4), 4096)
            for offset in range(0, length, 4):
                key = (destination.single(), destination.offset + offset, "word")
                state.slots[key] = atom("fc", ins.address, destination.offset + offset)
        regs["eax"] = result
        regs["ecx"] = atom("unk", ins.address, "ecx")
        regs["edx"] = atom("unk", ins.address, "edx")
        if pops is None:
            regs["esp"] = atom("spx", ins.address)
        else:
            regs["esp"] = esp.shifted(pops)
        return state

    def collect(self, routine):
        # Handler entries are explored after the main body, from the states
        # the frame gave them.
        for handler, (_, entry) in list(routine.handlers.items()):
            if handler in routine.states:
                continue
            self.propagate(routine, handler, entry)

    def propagate(self, routine, start, entry):
        """Spreads states from start through the routine until nothing changes."""
        work = [(start, entry)]
        while work:
            address, state = work.pop()
            old = routine.states.get(address)
            if old is not None:
                state, changed = join(old, state, address)
                if not changed:
                    continue
            routine.states[address] = state
            ins = self.image.by_address.get(address)
            if ins is None or not routine.start <= address < routine.end:
                continue
            for successor, following in self.step(routine, ins, state.copy()):
                work.append((successor, following))

    def try_levels(self, routine, state):
        if not routine.guard_frames:
            return frozenset({-1})
        node = routine.guard_frames[0][0]
        level = state.slots.get((node.single(), node.offset + 12, "level"))
        return level if isinstance(level, frozenset) else frozenset({-1})

    def guarded(self, routine, state):
        """On every path to this point the try level is 0 or above."""
        return all(n >= 0 for n in self.try_levels(routine, state))

    def maybe_guarded(self, routine, state):
        return any(n >= 0 for n in self.try_levels(routine, state))


def parameter_key(index):
    """A call's argument (register name, or stack word index) as the callee's
    entry atom key (register name, or offset above the entry stack pointer)."""
    return index if isinstance(index, str) else 4 + 4 * index


def argument_index(key):
    return key if isinstance(key, str) else (key - 4) // 4


def foreign_atoms_of(routine, kinds_of_callee, image, analyzer):
    """The atoms of a routine that stand for foreign values."""
    roots = set()
    # Words ForeignRead copied in are foreign.
    for state in routine.states.values():
        for value in state.slots.values():
            if isinstance(value, Value):
                roots |= {b for b in value.bases if b[0] == "fc"}
    # Parameters the interprocedural step marked.
    for key, kinds in routine.param_kinds.items():
        if "foreign" in kinds:
            roots.add(("in", key))
    if routine.start in analyzer.callbacks:
        roots.add(("in", 12))      # the parameter record (third argument)
    for ins, target, args, state in routine.calls:
        name = image.callee_name(target) if target is not None else None
        picks = []
        if name in FOREIGN_SINKS:
            picks.append(FOREIGN_SINKS[name])
        if name in FOREIGN_MARKERS:
            picks.append(FOREIGN_MARKERS[name])
        if name in FOREIGN_HELPERS:
            picks.extend(k for k in args if k not in ("ecx", "edx"))
        for param, kinds in kinds_of_callee(target).items():
            if "foreign" in kinds:
                picks.append(argument_index(param))
        for key in picks:
            if key in args:
                roots |= {b for b in args[key].bases if b[0] not in ("sp", "spx")}
        if name in FOREIGN_HELPERS:
            roots.add(("ret", ins.address))
    # Request fields: the request is the dispatch routine's second argument,
    # or a parameter that a caller fills with a request.
    requests = set()
    stacks = set()
    if routine.start in analyzer.dispatch:
        requests.add(("in", 8))
    for key, kinds in routine.param_kinds.items():
        if "request" in kinds:
            requests.add(("in", key))
        if "stack" in kinds:
            stacks.add(("in", key))
    holders = {("in", key) for key, kinds in routine.param_kinds.items() if "holds" in kinds}
    changed = True
    atoms = set()
    for state in routine.states.values():
        for value in list(state.regs.values()) + [v for v in state.slots.values()
                                                  if isinstance(v, Value)]:
            atoms |= value.bases
    for _, address, _ in routine.accesses:
        atoms |= address.bases
    while changed:
        changed = False
        for base in atoms:
            if base[0] != "load" or base in roots:
                continue
            inner, offset = base[1], base[2]
            foreign = False
            if inner in requests and offset in (IRP_USER_BUFFER,):
                foreign = True
            if inner in requests and offset == IRP_CURRENT_STACK_LOCATION and base not in stacks:
                stacks.add(base)
                changed = True
            if inner in stacks and offset == STACK_TYPE3_INPUT_BUFFER:
                foreign = True
            if inner in holders:
                foreign = True
            if foreign:
                roots.add(base)
                changed = True
    routine.request_atoms = requests
    routine.stack_atoms = stacks
    return roots


def kind_of_value(routine, value, state, roots):
    kinds = set()
    if value.bases & roots:
        kinds.add("foreign")
    if value.bases & routine.request_atoms:
        kinds.add("request")
    if value.bases & routine.stack_atoms:
        kinds.add("stack")
    if is_stack(value):
        for offset in range(0, 64, 4):
            held = state.slots.get((value.single(), value.offset + offset, "word"))
            if isinstance(held, Value) and held.bases & roots:
                kinds.add("holds")
                break
    return kinds


def check(image_path, map_path):
    image = Image(image_path, map_path)
    analyzer = Analyzer(image)
    analyzer.find_kernel_entries()
    routines = list(image.routines.values())
    for routine in routines:
        analyzer.analyze(routine)
    # Then again, now that each routine's argument count is known.
    for routine in routines:
        words = [b[1] // 4 for s in routine.states.values() for v in s.regs.values()
                 for b in v.bases if b[0] == "in" and isinstance(b[1], int)]
        words += [b[1] // 4 for _, a, _ in routine.accesses for b in a.bases
                  if b[0] == "in" and isinstance(b[1], int)]
        routine.argument_words = max(words, default=0)
    for routine in routines:
        analyzer.analyze(routine)
    # The registry callback: the immediate handed to CmRegisterCallback.
    for routine in routines:
        for ins, target, args, state in routine.calls:
            if image.callee_name(target) == "CmRegisterCallback" and 0 in args:
                number = args[0].constant()
                if number in image.routines:
                    analyzer.callbacks.add(number)

    def kinds_of_callee(target):
        callee = image.routines.get(target)
        return callee.param_kinds if callee else {}

    # Interprocedural: foreignness and request pointers flow along calls in
    # both directions until nothing changes.
    for _ in range(20):
        changed = False
        for routine in routines:
            routine.roots = foreign_atoms_of(routine, kinds_of_callee, image, analyzer)
        for routine in routines:
            for ins, target, args, state in routine.calls:
                callee = image.routines.get(target)
                if callee is None:
                    continue
                for key, value in args.items():
                    kinds = kind_of_value(routine, value, state, routine.roots)
                    param = parameter_key(key)
                    known = callee.param_kinds.setdefault(param, set())
                    if not kinds <= known:
                        known |= kinds
                        changed = True
        if not changed:
            break

    # Which routines run only under a guard: every call site is guarded or
    # lies in such a routine. Routines the kernel calls never are.
    callers = {}
    for routine in routines:
        for ins, target, args, state in routine.calls:
            if target in image.routines:
                guarded = analyzer.guarded(routine, state)
                callers.setdefault(target, []).append((routine.start, guarded))
    referenced = set()
    for ins in image.instructions:
        for token in re.findall(r"\b(0x[0-9a-f]+|\d+)\b", ins.operands):
            if ins.mnemonic != "call":
                referenced.add(int(token, 0))
    covered = {start for start in image.routines if start in callers and start not in referenced}
    changed = True
    while changed:
        changed = False
        for start in list(covered):
            if not all(guarded or caller in covered for caller, guarded in callers[start]):
                covered.discard(start)
                changed = True

    for routine in routines:
        roots = routine.roots
        seen = set()
        for ins, address, state in routine.accesses:
            key = (ins.address, tuple(sorted(map(str, address.bases))))
            if key in seen:
                continue
            seen.add(key)
            if address.bases & roots:
                if analyzer.maybe_guarded(routine, state):
                    where = "inside the guard"
                elif routine.start in covered:
                    where = "in a routine that guarded stretches call"
                else:
                    where = "outside any guard"
                routine.violations.append("%08x %s %s: inline access to foreign memory (%s)" % (
                    ins.address, ins.mnemonic, ins.operands, where))
        for ins, target, args, state in routine.calls:
            name = image.callee_name(target) if target is not None else None
            if name in FOREIGN_SINKS and not analyzer.guarded(routine, state) \
                    and routine.start not in covered:
                routine.unguarded_sinks.append("%08x call %s outside any guard" % (
                    ins.address, name))
    return image, analyzer, covered


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--map", required=True)
    parser.add_argument("--expect-faulty", nargs="*", default=[],
                        help="routines that must be reported, and only these")
    args = parser.parse_args()
    image, analyzer, covered = check(args.image, args.map)

    print("==", os.path.basename(args.image))
    faulty = set()
    guarded_routines = 0
    for routine in sorted(image.routines.values(), key=lambda r: r.start):
        guarded = [a for a, s in routine.states.items() if analyzer.maybe_guarded(routine, s)]
        if routine.guard_frames:
            guarded_routines += 1
            calls = sorted({image.callee_name(t) or ("indirect" if t is None else hex(t))
                            for i, t, a, s in routine.calls
                            if analyzer.maybe_guarded(routine, s)})
            print("   guard in %-24s %3d guarded instructions; calls in it: %s" % (
                routine.name, len(guarded), ", ".join(calls)))
        problems = routine.violations + routine.unguarded_sinks
        if problems:
            faulty.add(routine.name)
            for problem in problems:
                print("   FAULT %s: %s" % (routine.name, problem))
    covered_names = sorted(image.names[s] for s in covered)
    print("   routines that run only under a guard: %s" % (", ".join(covered_names) or "none"))
    ok = guarded_routines > 0
    if not ok:
        print("   FAIL no guarded routine found")
    expected = set(args.expect_faulty)
    if faulty != expected:
        ok = False
        print("   FAIL reported %s, expected %s" % (sorted(faulty), sorted(expected)))
    print("   %d passed, %d failed" % (1 if ok else 0, 0 if ok else 1))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
