"""Installs a Debian package the way a user does (dpkg -i, no --force option,
so every dependency the package declares must be met), with nothing of the
host changed: the files go into overlays of /usr and of man-db's cache (its
trigger indexes the manual page) that vanish with the test's mount namespace,
and dpkg keeps its records in a copy of the host's database, which the host's
own dpkg may go on changing meanwhile."""

import shutil
import subprocess
import time
from pathlib import Path

from harness import CPACK

OVERLAID = ("/usr", "/var/cache/man")


def build(build_dir, out):
    """The .deb that CPack makes of the build tree, in out."""
    built = subprocess.run([CPACK, "-G", "DEB", "--config",
                            str(Path(build_dir) / "CPackConfig.cmake"), "-B", str(out)],
                           capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stdout + built.stderr
    [package] = Path(out).glob("*.deb")
    return package


def overlay(directory, layers):
    name = directory.strip("/").replace("/", "-")
    upper, work = layers / name, layers / (name + ".work")
    upper.mkdir()
    work.mkdir()
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={directory},upperdir={upper},workdir={work}", directory], check=True)


def copy_database(target, attempts=5):
    """A copy of the host's dpkg database. A file that the host's dpkg
    removes while it is being copied fails the copy, which is then made
    again, a few times at most."""
    for attempt in range(attempts):
        try:
            shutil.copytree("/var/lib/dpkg", target, symlinks=True)
            return target
        except shutil.Error:
            if attempt == attempts - 1:
                raise
            shutil.rmtree(target, ignore_errors=True)
            time.sleep(1)


def install(deb, scratch):
    """Installs deb; returns dpkg's database directory, which every later
    dpkg command of the test is given with --admindir."""
    layers = scratch / "layers"
    layers.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "layers", str(layers)], check=True)
    for directory in OVERLAID:
        if Path(directory).is_dir():
            overlay(directory, layers)
    database = copy_database(scratch / "dpkg")
    installation = subprocess.run(["dpkg", f"--admindir={database}", "--log=/dev/null", "-i", str(deb)],
                                  capture_output=True, text=True, timeout=600)
    assert installation.returncode == 0, installation.stdout + installation.stderr
    return database
