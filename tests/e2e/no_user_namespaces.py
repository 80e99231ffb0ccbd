"""Runs a command where no user namespace can be made, as on a kernel that
refuses them to users (Ubuntu's AppArmor restriction, user.max_user_namespaces=0):

    python3 no_user_namespaces.py COMMAND [ARGUMENT...]

A seccomp filter, inherited by everything the command starts, fails unshare()
and clone() with CLONE_NEWUSER with EPERM, and clone3(), whose flags a filter
cannot read, with ENOSYS, on which the C library falls back to clone(). Every
other call is left alone. Run as root (no no_new_privs then: the command may
still change user, as setpriv does)."""

import ctypes
import os
import platform
import struct
import sys

CLONE_NEWUSER = 0x10000000
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
RET_ALLOW = 0x7FFF0000
RET_ERRNO = 0x00050000
# The architecture as seccomp names it, and its numbers of clone3, unshare and clone.
ARCHITECTURES = {"x86_64": (0xC000003E, 435, 272, 56), "aarch64": (0xC00000B7, 435, 97, 220)}

LOAD, JUMP_EQUAL, JUMP_SET, RETURN = 0x20, 0x15, 0x45, 0x06
ARCH_OFFSET, NR_OFFSET, FLAGS_OFFSET = 4, 0, 16


def program():
    arch, clone3, unshare, clone = ARCHITECTURES[platform.machine()]
    return [
        (LOAD, 0, 0, ARCH_OFFSET),
        (JUMP_EQUAL, 0, 4, arch),               # another architecture's call: allowed (6)
        (LOAD, 0, 0, NR_OFFSET),
        (JUMP_EQUAL, 7, 0, clone3),             # ENOSYS (11)
        (JUMP_EQUAL, 2, 0, unshare),            # its flags (7)
        (JUMP_EQUAL, 1, 0, clone),              # its flags (7), else allowed (6)
        (RETURN, 0, 0, RET_ALLOW),
        (LOAD, 0, 0, FLAGS_OFFSET),
        (JUMP_SET, 1, 0, CLONE_NEWUSER),        # EPERM (10), else allowed (9)
        (RETURN, 0, 0, RET_ALLOW),
        (RETURN, 0, 0, RET_ERRNO | 1),
        (RETURN, 0, 0, RET_ERRNO | 38),
    ]


def install_filter():
    instructions = program()
    code = b"".join(struct.pack("=HBBI", *instruction) for instruction in instructions)
    buffer = ctypes.create_string_buffer(code, len(code))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = Program(len(instructions), ctypes.addressof(buffer))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


if __name__ == "__main__":
    install_filter()
    os.execvp(sys.argv[1], sys.argv[1:])
