"""Reading a Windows program (a PE file) where no Windows tool can: the
version resource that Explorer shows in a file's properties, parsed from the
file's bytes, and the calls made to a function of a stripped program, found
from a text that function alone loads, in the MinGW toolchain's disassembly."""

import re
import struct
import subprocess

import pytest


def align4(offset):
    return (offset + 3) & ~3


def version_resource(exe):
    """The language and bytes of the first RT_VERSION resource of a PE file."""
    data = exe.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, _, _, _, optional_size = struct.unpack_from("<HIIIH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resources_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    for index in range(sections):
        _, virtual_size, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * index)
        if address <= resources_rva < address + max(virtual_size, raw_size):
            delta = raw_offset - address
            break
    else:
        pytest.fail("no section holds the resources")
    base = resources_rva + delta

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * index)
            yield name, target & 0x7FFFFFFF

    [versions] = [target for name, target in entries(0) if name == 16]
    _, languages = next(entries(versions))
    language, entry = next(entries(languages))
    rva, size = struct.unpack_from("<II", data, base + entry)
    return language, data[rva + delta:rva + delta + size]


def version_blocks(data, offset, end):
    """The (key, value bytes, children) of the VS_VERSIONINFO blocks in data[offset:end]."""
    while offset < end:
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_start = align4(key_end + 2)
        value_end = value_start + (value_length * 2 if kind == 1 else value_length)
        children = list(version_blocks(data, align4(value_end), offset + length))
        yield key, data[value_start:value_end], children
        offset = align4(offset + length)


def version_info(exe):
    language, data = version_resource(exe)
    [(root, fixed, children)] = version_blocks(data, 0, len(data))
    assert root == "VS_VERSION_INFO"
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD
    strings = {}
    for key, _, tables in children:
        if key == "StringFileInfo":
            for table, _, values in tables:
                strings[table] = {name: value.decode("utf-16-le").rstrip("\0") for name, value, _ in values}
    return language, version_numbers(file_ms, file_ls), version_numbers(product_ms, product_ls), strings


def version_numbers(most, least):
    """A version as its two 32-bit halves hold it: four 16-bit numbers."""
    return most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF


OBJDUMP = "x86_64-w64-mingw32-objdump"


def objdump(*args):
    """What the MinGW toolchain's objdump prints for args (a path last)."""
    return subprocess.run([OBJDUMP, *map(str, args)], capture_output=True, text=True, check=True, timeout=900).stdout


def calls_to_the_function_saying(exe, message):
    """How many calls daywall.exe (stripped: no symbol names) makes to the
    function that loads message's address near its start, such as libssp's
    __stack_chk_fail with "*** stack smashing detected ***"; 0 where the text
    is not in the program."""
    data = exe.read_bytes()
    offset = data.find(message)
    if offset < 0:
        return 0
    sections = re.findall(r"^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                          objdump("-h", exe), re.MULTILINE)
    [address] = [int(vma, 16) + offset - int(start, 16) for size, vma, start in sections
                 if int(start, 16) <= offset < int(start, 16) + int(size, 16)]
    code = objdump("-d", "--no-show-raw-insn", exe)
    calls = [int(target, 16) for target in re.findall(r"\tcall\s+(?:0x)?([0-9a-f]+)\b", code)]
    [loading] = [int(at, 16) for at in re.findall(rf"^\s*([0-9a-f]+):.*# (?:0x)?{address:x}$", code, re.MULTILINE)]
    # The function begins at the nearest address before that which is called.
    start = max((target for target in calls if loading - 64 <= target <= loading), default=None)
    return calls.count(start) if start is not None else 0
