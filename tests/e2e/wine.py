"""daywall.exe under Wine: where Wine and the Windows build are, the port of
the CONNECT proxy through which the runs reach the stand-in portal, and what a
test asks of Wine itself (its reg.exe, its cmd, the system's time zone that
it gives Windows programs, paths as Windows sees them). The fixtures built on
these are in windows_fixtures.py."""

import ctypes
import os
import subprocess
import zoneinfo
from pathlib import Path

from harness import BUILD_DIR

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
# The cross-built tree lies in the Linux build tree.
EXE = Path(os.environ.get("DAYWALL_EXE", BUILD_DIR / "windows" / "daywall.exe"))
WINE_PROXY_PORT = 3128
WINE_PROXY = f"http://127.0.0.1:{WINE_PROXY_PORT}"


ADDR_NO_RANDOMIZE = 0x0040000


def without_address_randomization():
    """Every program that this process starts from now on is laid out at the
    same addresses at each start, as `setarch -R` does: even with its
    preloader, Wine now and then dies as it starts where the system's random
    layout meets the addresses it keeps for Windows (docs/development.md).
    A Windows program's addresses are Wine's choice, not the system's, so
    nothing that a case checks changes."""
    libc = ctypes.CDLL(None, use_errno=True)
    current = libc.personality(0xFFFFFFFF)
    if current == -1 or libc.personality(current | ADDR_NO_RANDOMIZE) == -1:
        raise OSError(ctypes.get_errno(), "personality(ADDR_NO_RANDOMIZE)")


def system_zone():
    """The system's time zone, which Wine gives Windows programs. TZ is left
    out of their environment: the C runtime of Windows would read a zone name
    such as Asia/Tokyo as UTC."""
    with open("/etc/localtime", "rb") as file:
        return zoneinfo.ZoneInfo.from_file(file)


def reg(*args, env):
    """Wine's reg.exe; a failure shows what it printed."""
    ran = subprocess.run([WINE, "reg", *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert ran.returncode == 0, ran
    return ran


def wine_echo(environment, expression):
    """expression (%NAME% and the like) as Wine's cmd expands it."""
    return subprocess.run([WINE, "cmd", "/c", "echo", expression], env=environment, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=900).stdout.strip()


def build_stand_in(program, folder):
    """Cross-builds the test's own program.exe from stand_in_program.c into
    folder, for where Wine's own program cannot show what a test needs."""
    built = folder / f"{program}.exe"
    subprocess.run(["x86_64-w64-mingw32-gcc", "-municode", "-O2", "-Wall", "-Werror", "-o", str(built),
                    str(Path(__file__).with_name(f"stand_in_{program}.c"))], check=True, timeout=300)
    return built


def windows_path(path):
    """The path as Windows reports it under Wine: the root is drive Z:."""
    return "Z:" + str(path).replace("/", "\\")
