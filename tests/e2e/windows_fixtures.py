"""The fixtures of the suites that run the Windows build under Wine (the
Windows suite and the release suite's zip): a Wine prefix of the session's
own, the CONNECT proxy on loopback through which the runs reach the portal,
their environment, the desktop wallpaper in Wine's registry and the test's
own schtasks.exe. Their names say they are Wine's: every suite sees them."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from portal import ConnectProxy
from wine import (WINE, WINE_PROXY, WINE_PROXY_PORT, WINESERVER, build_stand_in, reg, windows_path,
                  without_address_randomization)


@pytest.fixture(scope="session")
def wine_env(namespace, tmp_path_factory):
    """A Wine prefix of its own for the session, created once, its server kept
    running until the session ends, however it ends (or 5 minutes after its
    last run, should pytest itself be killed), then removed."""
    # Without Wine's preloader, now and then a Wine program fails as it starts,
    # saying nothing: the cases would fail at random, not on a fault.
    preloader = Path(WINE).with_name("wine64-preloader")
    assert preloader.exists(), f"{preloader} is missing: tools/setup-debian.sh --tests installs it"
    without_address_randomization()
    environment = {
        "PATH": "/usr/bin:/bin",
        "HOME": str(tmp_path_factory.mktemp("wine-home")),
        "WINEPREFIX": str(tmp_path_factory.mktemp("wine") / "prefix"),
        "WINEDEBUG": "-all",
        # Wine takes Unix file names in the locale's character set: UTF-8, as
        # the test's own paths are.
        "LC_ALL": "C.UTF-8",
        # No Mono or Gecko installer prompts while the prefix is made.
        "WINEDLLOVERRIDES": "mscoree=;mshtml=",
    }
    # Started apart with no output of ours, so that no run's pipes are held
    # open by the server or by the services that the prefix starts.
    quiet = {"env": environment, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    try:
        subprocess.run([WINE, "wineboot", "--init"], check=True, timeout=300, **quiet)
        subprocess.run([WINESERVER, "--wait"], timeout=300, **quiet)
        # Booted once more on a made prefix, as a user's machine is, so that its
        # services (the Task Scheduler among them) run. The server says on its
        # standard error why it ended a program (a broken connection, a
        # protocol error), which the program itself cannot: a failed case
        # shows what it said (see pytest_runtest_makereport).
        with open(SERVER_LOG.format(home=environment["HOME"]), "ab") as log:
            subprocess.run([WINESERVER, "--persistent=300"], check=True, timeout=60, **{**quiet, "stderr": log})
        subprocess.run([WINE, "wineboot"], check=True, timeout=300, **quiet)
        yield environment
    finally:
        # Also where the prefix could not be made: no server outlives the session.
        subprocess.run([WINESERVER, "--kill"], timeout=60, **quiet)
        subprocess.run([WINESERVER, "--wait"], timeout=60, **quiet)
        # Some 700 MB, mostly copies of Wine's own DLLs.
        shutil.rmtree(environment["WINEPREFIX"], ignore_errors=True)


SERVER_LOG = "{home}/wineserver.log"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed case of a Wine prefix shows what its server said, if anything."""
    report = (yield).get_result()
    environment = getattr(item, "funcargs", {}).get("wine_env")
    if report.failed and environment:
        try:
            said = Path(SERVER_LOG.format(home=environment["HOME"])).read_text(errors="replace")
        except OSError as error:
            said = str(error)
        report.sections.append(("wineserver's standard error", said or "(nothing)"))


@pytest.fixture(scope="session")
def wine_proxy(namespace):
    """The proxy that WINE_PROXY names, recording the tunnels asked of it."""
    return ConnectProxy(WINE_PROXY_PORT)


@pytest.fixture(scope="session")
def stand_in_schtasks(tmp_path_factory):
    """The test's own schtasks.exe (stand_in_schtasks.c), cross-built: it keeps
    the task definitions it is given in "tasks" beside itself and runs a task
    as Task Scheduler does, where Wine's own schtasks cannot."""
    return build_stand_in("schtasks", tmp_path_factory.mktemp("stand-in"))


@pytest.fixture
def wine_run_env(wine_env, base_env):
    """The environment of a run of daywall.exe: the user's, in the Wine
    prefix, through the proxy, without TZ (see wine.system_zone)."""
    environment = {**base_env, **wine_env, "HTTPS_PROXY": WINE_PROXY}
    environment.pop("TZ", None)
    return environment


@pytest.fixture
def wine_wallpaper_setting(wine_run_env, tmp_path):
    """The desktop wallpaper as the current user's registry holds it, or None.
    Exported rather than queried: reg query prints in the console's code page,
    which has no room for most of the world's characters; the export is UTF-16."""

    def read():
        exported = tmp_path / "desktop.reg"
        reg("export", r"HKCU\Control Panel\Desktop", windows_path(exported), "/y", env=wine_run_env)
        text = exported.read_bytes().decode("utf-16")
        exported.unlink()
        match = re.search(r'^"Wallpaper"="((?:[^"\\]|\\.)*)"\r?$', text, re.MULTILINE)
        return re.sub(r"\\(.)", r"\1", match.group(1)) if match else None

    return read


@pytest.fixture
def wine_wallpaper_cleared(wine_run_env):
    """No wallpaper set in the prefix, which the session's tests share."""
    reg("add", r"HKCU\Control Panel\Desktop", "/v", "Wallpaper", "/t", "REG_SZ", "/d", "", "/f", env=wine_run_env)
