"""Runs the built daywall as a user would, inside the network and mount
namespace that the test command made (unshare -n -m): there the portal's two
host names lead to loopback, where the stand-in portal of portal.py answers
with a certificate of a test CA. Nothing leaves the machine."""

import datetime
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zoneinfo
from dataclasses import dataclass
from pathlib import Path

import pytest

from portal import Portal, Reply
import tls

DAYWALL = os.environ.get("DAYWALL", str(Path(__file__).resolve().parents[2] / "build" / "daywall"))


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


@pytest.fixture(scope="session")
def namespace(tmp_path_factory):
    # Refuse to run where the program could reach any other host.
    assert only_loopback(), "run the end-to-end tests under 'unshare -n -m'"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = tmp_path_factory.mktemp("etc") / "hosts"
    hosts.write_text(DEFAULT_HOSTS)
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    return hosts


@pytest.fixture
def hosts(namespace):
    """Rewrites the namespace's hosts file for one test."""
    yield namespace.write_text
    namespace.write_text(DEFAULT_HOSTS)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return tls.make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="session")
def server(namespace, certs):
    return Portal(certs.server_context)


@pytest.fixture
def portal(server, certs):
    """The stand-in portal, serving by default a page and its image."""
    server.reset(certs.server_context)
    server.route(PAGE_HOST, "/", Reply(body=DEFAULT_PAGE))
    server.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES))
    yield server
    server.released.set()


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


@pytest.fixture
def config_home(tmp_path):
    path = tmp_path / "config"
    path.mkdir()
    return path


@pytest.fixture
def workdir(tmp_path):
    path = tmp_path / "work"
    path.mkdir()
    return path


@pytest.fixture
def base_env(certs, config_home):
    environment = {
        "PATH": "/usr/bin:/bin",
        "HOME": str(config_home.parent),
        "SSL_CERT_FILE": str(certs.ca_file),
        "GSETTINGS_BACKEND": "keyfile",
        "XDG_CONFIG_HOME": str(config_home),
    }
    # The log is stamped in local time: the time zone of whoever runs the
    # tests, in which they read the stamps too.
    if "TZ" in os.environ:
        environment["TZ"] = os.environ["TZ"]
    return environment


@pytest.fixture
def daywall(workdir, base_env):
    """Runs daywall in workdir; env entries set to None are removed."""

    def run(env=None, cwd=None, args=(), user=None, timeout=120, **popen):
        environment = dict(base_env)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        command = [DAYWALL, *args]
        if user:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *command]
        started = time.time()
        result = subprocess.run(command, cwd=cwd or workdir, env=environment, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **popen)
        ended = time.time()
        assert result.stdout == b""
        zone = environment.get("TZ") if environment.get("TZ") != os.environ.get("TZ") else None
        return Run(result.returncode, result.stderr, log_entries(result.stderr, started, ended, zone), started,
                   ended)

    return run


def wallpaper(env_config_home, key="picture-uri"):
    result = subprocess.run(["gsettings", "get", "org.gnome.desktop.background", key],
                            env={"PATH": "/usr/bin:/bin", "GSETTINGS_BACKEND": "keyfile",
                                 "XDG_CONFIG_HOME": str(env_config_home)},
                            capture_output=True, text=True, check=True)
    return result.stdout.strip()


def store_files(workdir):
    store = workdir / ".data"
    if not store.exists():
        return None
    return sorted(p.name for p in store.iterdir())


def first_run_entries(name=IMAGE_NAME, target=IMAGE_TARGET):
    return [f"Image URL found: {target[1:]}", f"Downloading image file to: ./.data/{name}", "Enjoy, bye."]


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


@pytest.fixture
def runtime_dir(tmp_path):
    """A private XDG_RUNTIME_DIR, where systemd puts the session bus."""
    path = tmp_path / "runtime"
    path.mkdir(mode=0o700)
    return path


@pytest.fixture
def small_disk(tmp_path):
    """A working directory on a file system of 1 MiB, mounted in the test
    command's own mount namespace."""
    path = tmp_path / "small"
    path.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "daywall-test", str(path)], check=True)
    yield path
    subprocess.run(["umount", "-l", str(path)], check=True)


@pytest.fixture
def no_tmpfile_disk(tmp_path):
    """A working directory on a file system without unnamed files (O_TMPFILE),
    as NFS home directories and FAT or exFAT drives are: a FUSE mount (bindfs)
    of a directory, in the test command's own mount namespace. The kernel here
    has no FAT driver to mount an image with."""
    backing, path = tmp_path / "backing", tmp_path / "no-tmpfile"
    backing.mkdir()
    path.mkdir()
    subprocess.run(["bindfs", str(backing), str(path)], check=True, timeout=30)
    try:
        with pytest.raises(OSError) as refused:
            os.close(os.open(path, os.O_TMPFILE | os.O_RDWR, 0o600))
        assert refused.value.errno == errno.EOPNOTSUPP
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True, timeout=30)
