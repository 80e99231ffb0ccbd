"""daywall as a Linux user installs it: the Debian package that CPack builds
from this build tree, installed with dpkg and run once against the stand-in
portal, its systemd user units as systemd reads them, and the layout of
cmake --install. dpkg writes into overlays of /usr and of its database that
vanish with the test's mount namespace."""

import calendar
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import DAYWALL, IMAGE_NAME, first_run_entries, log_entries, store_files, wallpaper

BUILD_DIR = Path(os.environ.get("DAYWALL_BUILD_DIR", Path(DAYWALL).parent))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
INSTALLED = "/usr/bin/daywall"
USER_UNITS = "/usr/lib/systemd/user"


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **options)


def verify_user_units(*units, runtime_dir):
    """systemd-analyze's verdict on user units: its exit status and all it said."""
    result = run("systemd-analyze", "--user", "verify", *map(str, units),
                 env={"PATH": "/usr/bin:/bin", "HOME": str(runtime_dir), "XDG_RUNTIME_DIR": str(runtime_dir)})
    return result.returncode, result.stdout + result.stderr


def exec_start(service):
    return re.search(r"^ExecStart=(.*)$", Path(service).read_text(), re.MULTILINE).group(1)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    built = run(CPACK, "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out))
    assert built.returncode == 0, built.stdout + built.stderr
    [package] = out.glob("*.deb")
    return package


@pytest.fixture(scope="module")
def installed(deb, namespace, tmp_path_factory):
    layers = tmp_path_factory.mktemp("layers")
    subprocess.run(["mount", "-t", "tmpfs", "layers", str(layers)], check=True)
    for directory in ("/usr", "/var/lib/dpkg"):
        upper, work = layers / directory[1:].replace("/", "-"), layers / (directory[1:].replace("/", "-") + ".work")
        upper.mkdir()
        work.mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={directory},upperdir={upper},workdir={work}", directory], check=True)
    # No --force option: every dependency the package declares must be met.
    installation = run("dpkg", "--log=/dev/null", "-i", str(deb))
    assert installation.returncode == 0, installation.stdout + installation.stderr
    return deb


def declared_dependencies(deb):
    field = run("dpkg-deb", "-f", str(deb), "Depends").stdout
    return {alternative.split()[0] for entry in field.split(",") for alternative in entry.split("|")}


def owning_package(library):
    """The installed package that ships library, as the linker found it."""
    candidates = {library, os.path.realpath(library)}
    candidates |= {c[len("/usr"):] for c in list(candidates) if c.startswith("/usr/")}
    candidates |= {"/usr" + c for c in list(candidates) if not c.startswith("/usr/")}
    for candidate in sorted(candidates):
        found = run("dpkg", "-S", candidate)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    pytest.fail(f"no package ships {library}")


def test_the_package_declares_every_library_the_installed_program_loads(installed):
    # The libraries it links against itself, not those they bring along.
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run("readelf", "-d", INSTALLED).stdout)
    found = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", INSTALLED).stdout, re.MULTILINE))
    assert needed and set(needed) <= set(found), (needed, found)
    libraries = [found[name] for name in needed]
    declared = declared_dependencies(installed)
    for library in libraries:
        assert owning_package(library) in declared, library
    # Every run fetches over HTTPS, which needs the system's CA certificates.
    assert "ca-certificates" in declared


def test_the_package_installs_user_units_that_systemd_accepts(installed, runtime_dir):
    files = run("dpkg", "-L", "daywall").stdout.split()
    assert {INSTALLED, f"{USER_UNITS}/daywall.service", f"{USER_UNITS}/daywall.timer"} <= set(files)
    assert exec_start(f"{USER_UNITS}/daywall.service") == INSTALLED
    assert verify_user_units(f"{USER_UNITS}/daywall.service", f"{USER_UNITS}/daywall.timer",
                             runtime_dir=runtime_dir) == (0, "")


def unit_settings(path):
    """A unit file's settings: {(section, key): [values in order]}."""
    settings, section = {}, None
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def seconds_of(timespan):
    out = run("systemd-analyze", "timespan", timespan).stdout
    return int(re.search(r"^\s*μs: (\d+)$", out, re.MULTILINE).group(1)) / 1e6


def calendar_elapses(expression, count=4):
    """The next times (as seconds in UTC) that a calendar expression names."""
    out = run("systemd-analyze", "calendar", f"--iterations={count}", expression, env={"TZ": "UTC"}).stdout
    stamps = re.findall(r"(?:Next elapse|Iter\. #\d+): \w+ (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC", out)
    assert len(stamps) == count, out
    return [calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%S")) for stamp in stamps]


def test_the_installed_units_run_daywall_as_the_readme_says(installed):
    service = unit_settings(f"{USER_UNITS}/daywall.service")
    timer = unit_settings(f"{USER_UNITS}/daywall.timer")
    # Once, in the images' folder ~/.local/state/daywall, on a running desktop,
    # its log going to the journal (the default for a service's output).
    assert service[("Service", "Type")] == ["oneshot"]
    assert service[("Service", "StateDirectory")] == ["daywall"]
    assert service[("Service", "WorkingDirectory")] == ["%S/daywall"]
    assert service[("Service", "ExecStart")] == [INSTALLED]
    assert "graphical-session.target" in " ".join(service[("Unit", "After")]).split()
    assert not {key for section, key in service if key.startswith("Standard")}
    # About a minute after log-on (the user's manager starts then) and once a
    # day, a missed day caught up, spread over up to 15 minutes.
    triggers = {key for section, key in timer if section == "Timer" and key.startswith("On")}
    assert triggers == {"OnStartupSec", "OnCalendar"}
    assert [seconds_of(value) for value in timer[("Timer", "OnStartupSec")]] == [60]
    [expression] = timer[("Timer", "OnCalendar")]
    elapses = calendar_elapses(expression)
    assert [later - earlier for earlier, later in zip(elapses, elapses[1:])] == [86400] * 3, expression
    assert timer[("Timer", "Persistent")][-1].lower() in ("true", "yes", "on", "1")
    assert [seconds_of(value) for value in timer[("Timer", "RandomizedDelaySec")]] == [900]
    assert timer[("Install", "WantedBy")] == ["timers.target"]


def test_the_installed_program_refreshes_the_wallpaper(installed, portal, base_env, workdir, config_home):
    started = time.time()
    result = subprocess.run([INSTALLED], cwd=workdir, env=base_env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=120)
    ended = time.time()
    assert result.stdout == b""
    assert (result.returncode, log_entries(result.stderr, started, ended)) == (0, first_run_entries())
    assert store_files(workdir) == [IMAGE_NAME]
    assert wallpaper(config_home) == f"'file://{workdir}/.data/{IMAGE_NAME}'"


def test_cmake_install_puts_the_program_and_user_units_in_their_usual_places(tmp_path, runtime_dir):
    prefix = tmp_path / "prefix"
    installation = run(CMAKE, "--install", str(BUILD_DIR), "--prefix", str(prefix))
    assert installation.returncode == 0, installation.stdout + installation.stderr
    units = prefix / "lib" / "systemd" / "user"
    assert (prefix / "bin" / "daywall").stat().st_mode & 0o111
    assert exec_start(units / "daywall.service") == str(prefix / "bin" / "daywall")
    assert verify_user_units(units / "daywall.service", units / "daywall.timer", runtime_dir=runtime_dir) == (0, "")
