"""Runs a command where arm64 programs start like native ones: in a user,
mount and network namespace of its own, whose binfmt_misc instance hands
arm64 executables to qemu's user-mode emulator. The machine's own binfmt_misc
is neither mounted nor changed; the registration lives and ends with the
namespace.

    python3 tests/arm64/emulated.py [--keep-network] [--set-id] COMMAND [ARGUMENT...]

The user namespace maps every user and group to itself, so that root stays
root to the files and a test can still become another user; the network
namespace holds only loopback, as `unshare -n -m` makes it for the other
end-to-end suites. With --keep-network the command stays in the caller's
network namespace instead: tools/debian-root.sh runs an arm64 root's commands
so, apt's downloads from Debian's archive included, where its caller has
that network (or the loopback-only one of a test). With --set-id, an arm64
program that is set-user-ID or set-group-ID (sudo) runs as its owner, as it
does natively: the registration gets binfmt_misc's C flag, which takes the
credentials from the program rather than from the emulator, only in this
namespace. The emulator then runs as that owner but still heeds its QEMU_*
variables, so any user there can become root there: for roots whose users
are a test's own (the Pi's user of tests/arm64/on_the_pi.sh may use sudo
anyway). Needs root and Linux 6.7 or later (binfmt_misc in a user
namespace)."""

import ctypes
import os
import signal
import sys

CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWNET = 0x00020000, 0x10000000, 0x40000000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18
PR_SET_PDEATHSIG = 1
# Debian's qemu-user-static registration: the emulator opened once, when it is
# registered (F), so that it is found whatever the mount namespace shows later.
REGISTRATION = "/usr/lib/binfmt.d/qemu-aarch64.conf"
INSTANCE = "/proc/sys/fs/binfmt_misc"
EVERYONE = "0 0 4294967295\n"

libc = ctypes.CDLL(None, use_errno=True)


def check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        sys.exit(f"emulated.py: {what}: {os.strerror(error)}")


def main(command):
    namespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET
    flags = ""
    while command[:1] in (["--keep-network"], ["--set-id"]):
        if command[0] == "--keep-network":
            namespaces &= ~CLONE_NEWNET
        else:
            flags = "C"
        command = command[1:]
    if not command:
        sys.exit(__doc__)
    ready_read, ready_write = os.pipe()
    mapped_read, mapped_write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready_read)
        os.close(mapped_write)
        # Whatever ends this helper (a test runner's time limit) ends the command too.
        check(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL), "prctl")
        check(libc.unshare(namespaces), "unshare")
        os.write(ready_write, b".")
        # The parent, root of the machine's own user namespace, writes the maps.
        if os.read(mapped_read, 1) != b".":
            os._exit(1)
        check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
        # This user namespace's own instance, seen only in this mount namespace.
        check(libc.mount(b"binfmt_misc", INSTANCE.encode(), b"binfmt_misc", 0, None), "mount binfmt_misc")
        with open(REGISTRATION, "rb") as rule, open(os.path.join(INSTANCE, "register"), "wb") as register:
            register.write(rule.read().strip() + flags.encode())
        os.execvp(command[0], command)

    os.close(ready_write)
    os.close(mapped_read)
    if os.read(ready_read, 1) == b".":
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{child}/{name}", "w") as mapping:
                mapping.write(EVERYONE)
        os.write(mapped_write, b".")
    os.close(mapped_write)
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
