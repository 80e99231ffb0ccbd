"""The Debian package as a user installs it on a clean system of its release:
the CTest fixture <release>_<arch>_install ran `apt install ./daywall_...deb`
in a clean root of the release made by tools/debian-root.sh, with the network,
its dependencies fetched from Debian's archive, and kept the root's changes
in DAYWALL_ROOT_CHANGES. Here the installed program runs in that root, in this
test's network namespace, against the stand-in portal. An arm64 program runs
under qemu's user-mode emulator: named by DAYWALL_ROOT_EMULATOR (outside the
root) where the root is this machine's architecture, or, where the root is an
arm64 one (DAYWALL_ROOT_ARCH), as every program of that root runs there."""

import os
import subprocess
import time
from pathlib import Path

from harness import IMAGE_BYTES, IMAGE_NAME, IMAGE_TARGET, SOURCE_DIR, first_run_entries, log_entries, wallpaper

RELEASE = os.environ.get("DAYWALL_ROOT_RELEASE", "")
CHANGES = os.environ.get("DAYWALL_ROOT_CHANGES", "")
EMULATOR = os.environ.get("DAYWALL_ROOT_EMULATOR")
ARCH = os.environ.get("DAYWALL_ROOT_ARCH")


def test_the_installed_program_refreshes_the_wallpaper_on_its_release(portal, base_env, workdir, config_home,
                                                                     tmp_path_factory):
    # The test's files (certificates, working directory) at their own paths;
    # the root's kept as it is, since this namespace reaches no archive.
    binds = [str(tmp_path_factory.getbasetemp())] + ([str(Path(EMULATOR).parent)] if EMULATOR else [])
    command = [str(SOURCE_DIR / "tools/debian-root.sh"), "--kept", *(["--arch", ARCH] if ARCH else []),
               "--changes", CHANGES,
               *[option for path in binds for option in ("--bind", path)], RELEASE, "--",
               *([EMULATOR] if EMULATOR else []), "/usr/bin/daywall"]
    # The roots where the fixture kept them, should they be elsewhere than usual.
    env = dict(base_env)
    if "DAYWALL_ROOTS" in os.environ:
        env["DAYWALL_ROOTS"] = os.environ["DAYWALL_ROOTS"]
    later = [f"Image URL found: {IMAGE_TARGET[1:]}", "Image file already existed. skip download.", "Enjoy, bye."]
    for expected in (first_run_entries(), later):
        started = time.time()
        result = subprocess.run(command, cwd=workdir, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=300)
        assert result.stdout == b""
        assert (result.returncode, log_entries(result.stderr, started, time.time())) == (0, expected)
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wallpaper(config_home) == f"'file://{workdir}/.data/{IMAGE_NAME}'"
