"""What every end-to-end suite shares: the program under test, the portal's
names and what it serves by default, a run of daywall and its log, and the
waits. The fixtures built on these are in run_fixtures.py."""

import datetime
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse
import zoneinfo
from dataclasses import dataclass
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
DAYWALL = os.environ.get("DAYWALL", str(SOURCE_DIR / "build" / "daywall"))
# The build tree of the program under test, and the CMake that made it: the
# suites that package, install or build again use them.
BUILD_DIR = Path(os.environ.get("DAYWALL_BUILD_DIR", Path(DAYWALL).parent))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")


def elf_machine(path):
    """The machine an ELF file is built for (its e_machine field), or None
    (also where there is no such file: suites that run another program)."""
    try:
        with open(path, "rb") as file:
            header = file.read(20)
    except OSError:
        return None
    return header[18:20] if header[:4] == b"\x7fELF" else None


# A daywall built for another machine (arm64 on amd64) runs under qemu's
# user-mode emulator, which makes all of its own work many times slower.
EMULATED = elf_machine(DAYWALL) not in (None, elf_machine(sys.executable))

PAGE_HOST = "www.bing.com"
IMAGE_HOST = "cn.bing.com"
STAMP = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$")

IMAGE_TARGET = "/th?id=OHR.Picture_UHD.jpg"
IMAGE_NAME = "OHR.Picture_UHD.jpg"
IMAGE_BYTES = bytes(range(256)) * 400
IMAGE_URL = f"https://{IMAGE_HOST}{IMAGE_TARGET}"
PAGE_URL = f"https://{PAGE_HOST}/"


def page_with(value):
    """A home page whose background attribute holds value."""
    return (b"<!doctype html><html><head><title>Home</title></head>\n<body>\n"
            b'<div class="img_cont" data-ultra-definition-src="' + value + b'" style="x"></div>\n'
            b"</body></html>\n")


DEFAULT_PAGE = page_with(IMAGE_TARGET.encode() + b"&amp;rf=LaDigue_UHD.jpg&amp;w=3840")


def only_loopback():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    return [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]


DEFAULT_HOSTS = f"127.0.0.1 localhost {PAGE_HOST} {IMAGE_HOST}\n::1 localhost\n"


@dataclass
class Run:
    returncode: int
    stderr: bytes
    entries: list
    started: float
    ended: float


def log_entries(stderr, started, ended, zone=None):
    """Splits the log into entries (an entry's later lines carry no stamp) and
    checks that every stamp is the local time of the run: in this process's
    time zone, or in the zone the run was given (a name or a tzinfo)."""
    entries = []
    for line in stderr.decode("utf-8", "surrogateescape").split("\n")[:-1]:
        match = STAMP.match(line)
        if match:
            if zone is None:
                stamp = time.mktime(time.strptime(match.group(1), "%Y/%m/%d %H:%M:%S"))
            else:
                local = datetime.datetime.strptime(match.group(1), "%Y/%m/%d %H:%M:%S")
                tzinfo = zoneinfo.ZoneInfo(zone) if isinstance(zone, str) else zone
                stamp = local.replace(tzinfo=tzinfo).timestamp()
            assert int(started) - 1 <= stamp <= ended + 1, line
            entries.append(match.group(2))
        else:
            assert entries, f"the log begins without a time stamp: {line!r}"
            entries[-1] += "\n" + line
    assert stderr == b"" or stderr.endswith(b"\n")
    return entries


def wallpaper(env_config_home, key="picture-uri"):
    result = subprocess.run(["gsettings", "get", "org.gnome.desktop.background", key],
                            env={"PATH": "/usr/bin:/bin", "GSETTINGS_BACKEND": "keyfile",
                                 "XDG_CONFIG_HOME": str(env_config_home)},
                            capture_output=True, text=True, check=True)
    return result.stdout.strip()


def stored_image(workdir, name=IMAGE_NAME):
    """The path of the image name that a run in workdir stores, as the run
    itself names it (from its working directory, links resolved)."""
    return Path(os.path.realpath(workdir)) / ".data" / name


def store_files(workdir):
    """The names in a run's store, sorted; None where there is no store."""
    store = stored_image(workdir).parent
    if not store.exists():
        return None
    return sorted(p.name for p in store.iterdir())


def first_run_entries(name=IMAGE_NAME, target=IMAGE_TARGET):
    return [f"Image URL found: {target[1:]}", f"Downloading image file to: ./.data/{name}", "Enjoy, bye."]


def check_first_run(run, workdir, image_bytes=IMAGE_BYTES, name=IMAGE_NAME, target=IMAGE_TARGET):
    """Checks what the day's first run in workdir shows: success, the log's
    entries, the image (served at target) stored whole as name; returns the
    stored image's path."""
    assert (run.returncode, run.entries) == (0, first_run_entries(name, target))
    image = stored_image(workdir, name)
    assert image.read_bytes() == image_bytes
    return image


def file_uri(path):
    """A file's URI as daywall and the desktops write it: every byte of the
    path (text, bytes or a Path) that a URI cannot hold raw percent-encoded."""
    return "file://" + urllib.parse.quote_from_bytes(os.fsencode(path))


def path_of_uri(uri):
    """The path a file URI names, as text (bytes that are not UTF-8 decoded
    as os.fsdecode does)."""
    assert uri.startswith("file:///"), uri
    return os.fsdecode(urllib.parse.unquote_to_bytes(uri[len("file://"):]))


def stop(process, grace=10):
    """Ends a process the test started: SIGTERM, then SIGKILL after grace seconds."""
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)


def wait_until(check, seconds, what):
    """Polls check until it gives a true value, which is returned; fails the
    test after seconds."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {seconds} s")
        time.sleep(0.1)


def request_target(address):
    """The address (text read as Latin-1, or bytes) as it travels in the
    request line: bytes that a URL cannot hold raw are percent-encoded by the
    client."""
    raw = address if isinstance(address, bytes) else address.encode("latin-1")
    return "".join(chr(b) if 0x21 <= b <= 0x7e and b not in b'"<>\\^`{|}' else f"%{b:02X}" for b in raw)


def hold(pids):
    """A pidfd for each of these processes still there, taken as soon as
    they are found. It names that process alone, where its id may be
    another's by the time it is killed: a full test run starts processes by
    the thousand, and a SIGKILL by id would end some other suite's process,
    a Wine program in its start-up say."""
    held = []
    for pid in pids:
        try:
            held.append(os.pidfd_open(pid))
        except ProcessLookupError:
            pass
    return held


def kill_held(held):
    """SIGKILL to each process that hold gave, then lets go of it."""
    for process in held:
        try:
            signal.pidfd_send_signal(process, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.close(process)
