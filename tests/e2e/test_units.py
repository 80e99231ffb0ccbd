"""A user's day with the installed package: the .deb of this build tree,
installed with dpkg, its units run by a real systemd user manager of a test
user (user_manager.py), against the stand-in portal on loopback.

The only change made to what the package ships: the service trusts the test's
CA, through an administrator's drop-in (SSL_CERT_FILE). The test of retries
also shortens their delay through a drop-in, and the tests of the confined
service add a probe that runs before daywall; each says so. Every other value
is the shipped one, read from the manager with systemctl --user show."""

import datetime
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import installed_package
from harness import (BUILD_DIR, IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, PAGE_HOST, file_uri, first_run_entries,
                      log_entries, page_with, stop, wait_until)
from pcmanfm import pcmanfm_socket
from portal import Reply
from pixels import SCREEN_SIZE, serve_colour, wait_for_colour
from user_manager import RUNTIME_UNITS, Cgroups, LoggedOnUser, add_user, free_uid, prepare_namespace, unsupported

CA_FILE = Path("/home/.test-ca/ca.pem")
STATE = ".local/state/daywall"
OLD_STORE = ".config/daywall"
# The log-on timer fires a minute after the manager starts; the run then.
LOG_ON_WAIT = 120


@pytest.fixture(scope="module")
def system(namespace, certs, tmp_path_factory):
    """The package installed, a journald running and the test user known,
    all in the test's mount namespace."""
    reason = unsupported()
    if reason:
        pytest.skip(reason)
    scratch = tmp_path_factory.mktemp("system")
    deb = installed_package.build(BUILD_DIR, scratch / "deb")
    database = installed_package.install(deb, scratch)
    journald = prepare_namespace(scratch)
    uid = free_uid()
    home = add_user(scratch, uid)
    CA_FILE.parent.mkdir()
    shutil.copy(certs.ca_file, CA_FILE)
    CA_FILE.parent.chmod(0o755)
    CA_FILE.chmod(0o644)
    yield uid, home, Installation(deb, database)
    stop(journald, 30)


@dataclass
class Installation:
    """The package of this build tree, and dpkg's database in the test."""
    deb: Path
    database: Path

    def dpkg_install(self, deb):
        """dpkg -i, as apt runs it: the package's maintainer scripts run."""
        installed = subprocess.run(["dpkg", f"--admindir={self.database}", "--log=/dev/null", "-i", str(deb)],
                                   capture_output=True, text=True, timeout=600)
        assert installed.returncode == 0, installed.stdout + installed.stderr


def drop_in(unit, name, text):
    directory = RUNTIME_UNITS / f"{unit}.d"
    directory.mkdir(exist_ok=True)
    (directory / name).write_text(text)


@pytest.fixture
def user(system, portal):
    """The test user with an empty home, before log-on; the service trusts
    the test's CA. Log on with user.log_on(); whatever is still on when the
    test ends is logged off and its cgroups removed."""
    uid, home, _ = system
    for entry in home.iterdir():
        shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
    shutil.rmtree(RUNTIME_UNITS)
    RUNTIME_UNITS.mkdir()
    drop_in("daywall.service", "test-ca.conf",
            f"[Service]\n# The stand-in portal's certificate is signed by the test's CA.\n"
            f"Environment=SSL_CERT_FILE={CA_FILE}\n")
    user = LoggedOnUser(uid, home, Cgroups(uid))
    yield user
    user.log_off()


def stored(home, store=STATE):
    directory = home / store / ".data"
    return sorted(p.name for p in directory.iterdir()) if directory.is_dir() else None


def setting(session, schema, key):
    """A GSettings value as the user reads it: from the user's dconf database,
    where dconf-service, activated on the user's bus, stored it."""
    return session.run("gsettings", "get", schema, key).stdout.strip()


def run_entries(session, since=None):
    """The service's log entries since the session's log-on, each stamp
    checked to lie between then and now."""
    since = since or session.logged_on
    lines = session.journal("daywall.service", since, identifier="daywall")
    return log_entries(b"".join(line + b"\n" for line in lines), since, time.time())


# journald stores what a run wrote a moment after the run has ended, and later
# still on a busy machine.
JOURNAL_WAIT = 30


def in_the_journal(read, enough, what):
    """What read() gives once enough() holds of it, read again until then;
    fails after JOURNAL_WAIT s, with what the journal held."""
    deadline = time.monotonic() + JOURNAL_WAIT
    while True:
        found = read()
        if enough(found):
            return found
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not in the journal within {JOURNAL_WAIT} s; it holds {found}")
        time.sleep(0.2)


def entries_once(session, enough, what, since=None):
    """The service's entries (run_entries) once enough() holds of them."""
    return in_the_journal(lambda: run_entries(session, since), enough, what)


def test_a_user_enables_the_timer_and_the_service_stores_and_sets_the_image(user, portal):
    # A user of the earlier package, which kept its images in ~/.config.
    old_store = user.home / OLD_STORE / ".data"
    old_store.mkdir(parents=True)
    (old_store / "OHR.Earlier_UHD.jpg").write_bytes(b"an earlier image")
    subprocess.run(["chown", "-R", f"{user.uid}:{user.uid}", str(user.home / ".config")], check=True)
    user.log_on()

    user.systemctl("enable", "--now", "daywall.timer")
    # The scheduled timer brings the log-on one along.
    assert user.systemctl("is-active", "daywall.timer", "daywall-logon.timer").stdout.split() == ["active"] * 2

    user.systemctl("start", "daywall.service")
    assert user.show("daywall.service", "Result", "ExecMainStatus") == {"Result": "success", "ExecMainStatus": "0"}
    assert entries_once(user, lambda e: len(e) >= 3, "the run's entries") == first_run_entries()
    image = user.home / STATE / ".data" / IMAGE_NAME
    assert image.read_bytes() == IMAGE_BYTES
    assert image.stat().st_uid == user.uid
    # The service's umask: the user's own, and nobody else's.
    assert (image.stat().st_mode & 0o777, image.parent.stat().st_mode & 0o777) == (0o600, 0o700)
    # No desktop named: GNOME's keys, the last resort.
    assert setting(user, "org.gnome.desktop.background", "picture-uri") == repr(file_uri(image))
    # The earlier store is left as it was, and gets nothing new.
    assert stored(user.home, OLD_STORE) == ["OHR.Earlier_UHD.jpg"]
    assert (old_store / "OHR.Earlier_UHD.jpg").read_bytes() == b"an earlier image"

    # A later run the same day asks for the page only.
    started = time.time()
    user.systemctl("start", "daywall.service")
    assert entries_once(user, lambda e: len(e) >= 3, "the later run's entries", started) == [
        "Image URL found: th?id=OHR.Picture_UHD.jpg", "Image file already existed. skip download.", "Enjoy, bye."]
    assert (len(portal.requests_to(PAGE_HOST)), len(portal.requests_to(IMAGE_HOST))) == (2, 1)

    # The way to keep the earlier images that the README and manual give.
    user.run("sh", "-c", "mkdir -p ~/.local/state/daywall/.data && "
                         "mv -n ~/.config/daywall/.data/* ~/.local/state/daywall/.data/")
    assert stored(user.home) == ["OHR.Earlier_UHD.jpg", IMAGE_NAME]
    assert (user.home / STATE / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES


@pytest.mark.parametrize("case, value, store", [
    ("an absolute XDG_STATE_HOME", "/home/daywall-tester/my-state", "my-state/daywall"),
    # XDG base directories: a relative XDG_STATE_HOME is ignored.
    ("a relative XDG_STATE_HOME", "my-state", STATE),
])
def test_the_store_follows_the_sessions_state_directory(user, case, value, store):
    user.log_on()
    # As environment.d or the session would set it for the user's services.
    user.systemctl("set-environment", f"XDG_STATE_HOME={value}")
    user.systemctl("start", "daywall.service")
    assert [str(p.relative_to(user.home)) for p in user.home.rglob(IMAGE_NAME)] == [f"{store}/.data/{IMAGE_NAME}"], case


SPAN_UNITS = {"d": 86400, "h": 3600, "min": 60, "s": 1, "ms": 1e-3, "us": 1e-6, "μs": 1e-6}


def monotonic(session, unit, name):
    """A monotonic time stamp property of the unit (of the manager for ""),
    in seconds. systemctl shows a unit's as a time span, such as
    "21min 1.876114s", and the manager's in microseconds."""
    shown = session.run("systemctl", "--user", "show", f"--property={name}", *([unit] if unit else [])).stdout
    span = shown.strip().split("=", 1)[1]
    if span.isdigit():
        return int(span) / 1e6
    parts = re.findall(r"([\d.]+)([a-zμ]+)", span)
    assert "".join(number + suffix for number, suffix in parts) == span.replace(" ", ""), span
    return sum(float(number) * SPAN_UNITS[suffix] for number, suffix in parts)


def test_the_manager_runs_the_shipped_schedule(user):
    user.log_on()
    user.systemctl("enable", "--now", "daywall.timer")
    service = user.show("daywall.service", "Type", "Restart", "RestartUSec", "StartLimitBurst",
                        "StartLimitIntervalUSec", "After")
    assert {key: service[key] for key in ("Type", "Restart", "RestartUSec", "StartLimitBurst",
                                          "StartLimitIntervalUSec")} == {
        "Type": "oneshot", "Restart": "on-failure", "RestartUSec": "2min", "StartLimitBurst": "5",
        "StartLimitIntervalUSec": "15min"}
    assert "graphical-session.target" in service["After"].split()

    scheduled = user.show("daywall.timer", "TimersCalendar", "RandomizedDelayUSec", "Persistent",
                          "NextElapseUSecRealtime", "Unit")
    assert (scheduled["RandomizedDelayUSec"], scheduled["Persistent"], scheduled["Unit"]) == (
        "30min", "yes", "daywall.service")
    # Every 3 hours at fixed local times: 8 page requests a day.
    expression = re.search(r"OnCalendar=(.*?) ;", scheduled["TimersCalendar"]).group(1)
    assert expression == "*-*-* 00/3:00:00"
    analysed = subprocess.run(["systemd-analyze", "calendar", "--iterations=9", expression],
                              capture_output=True, text=True, check=True).stdout
    elapses = [datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S") for stamp in
               re.findall(r"(?:Next elapse|Iter(?:\.|ation) #\d+): \w+ (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", analysed)]
    assert [later - earlier for earlier, later in zip(elapses, elapses[1:])] == [datetime.timedelta(hours=3)] * 8
    assert {stamp.hour for stamp in elapses} == {0, 3, 6, 9, 12, 15, 18, 21}
    # The manager's next run: the next of those times, put off by at most 30 minutes.
    next_run = user.run("systemctl", "--user", "list-timers", "--no-pager", "--no-legend", "daywall.timer",
                        env={"LC_ALL": "C"}).stdout
    next_stamp = datetime.datetime.strptime(" ".join(next_run.split()[1:3]), "%Y-%m-%d %H:%M:%S")
    slot = elapses[0]
    assert slot <= next_stamp <= slot + datetime.timedelta(minutes=30), (next_run, slot)

    log_on = user.show("daywall-logon.timer", "TimersMonotonic", "RandomizedDelayUSec", "Unit")
    assert (log_on["TimersMonotonic"].split(" ;")[0], log_on["RandomizedDelayUSec"], log_on["Unit"]) == (
        "{ OnStartupUSec=1min", "0", "daywall.service")


def test_a_run_comes_a_minute_after_log_on_and_a_late_network_is_tried_again(user, portal):
    # Yesterday the user enabled the timer.
    user.log_on()
    user.systemctl("enable", "daywall.timer")
    user.log_off()
    # The test does not wait the 2 minutes the service waits before trying
    # again: this drop-in shortens that delay, and nothing else.
    drop_in("daywall.service", "retry-soon.conf", "[Service]\nRestartSec=5s\n")
    # The network is not up yet: no route to the portal.
    unreachable = ["ip", "rule", "add", "pref", "50", "unreachable", "to", "127.0.0.1"]
    subprocess.run(["ip", "rule", "add", "pref", "100", "lookup", "local"], check=True)
    subprocess.run(["ip", "rule", "del", "pref", "0"], check=True)
    subprocess.run(unreachable, check=True)
    try:
        user.log_on()
        # The first run, started by the log-on timer, fails.
        wait_until(lambda: [e for e in run_entries(user) if e.startswith("Get ")], LOG_ON_WAIT,
                 "the first run's failure")
    finally:
        # The network comes up.
        subprocess.run(["ip", "rule", "del", "pref", "50"], check=True)
        subprocess.run(["ip", "rule", "add", "pref", "0", "lookup", "local"], check=True)
        subprocess.run(["ip", "rule", "del", "pref", "100"], check=True)
    # A minute after the manager started, with no random delay.
    after_log_on = (monotonic(user, "daywall-logon.timer", "LastTriggerUSecMonotonic")
                    - monotonic(user, "", "UserspaceTimestampMonotonic"))
    assert 60 <= after_log_on <= 70, after_log_on
    wait_until(lambda: stored(user.home) == [IMAGE_NAME], 30, "the image in the store")
    wait_until(lambda: user.show("daywall.service", "ActiveState")["ActiveState"] == "inactive", 10,
             "the run's end")
    assert (user.home / STATE / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    # Each run before the network came up failed, and was tried again.
    entries = entries_once(user, lambda e: e[-1:] == ["Enjoy, bye."], "the last run's entries")
    failures = entries[:-3]
    assert failures and all(e.startswith("Get https://www.bing.com/: ") for e in failures), entries
    assert entries[-3:] == first_run_entries()
    assert user.show("daywall.service", "Result", "NRestarts") == {"Result": "success",
                                                                   "NRestarts": str(len(failures))}
    assert len(portal.requests_to(PAGE_HOST)) == 1

    # Enabled again in this session, a minute after log-on, the timers run
    # the service at once; the image is not fetched again.
    user.systemctl("disable", "--now", "daywall.timer")
    assert user.systemctl("is-active", "daywall-logon.timer", check=False).stdout.strip() == "inactive"
    started = time.time()
    user.systemctl("enable", "--now", "daywall.timer")
    entries = entries_once(user, lambda e: "Enjoy, bye." in e, "a run at once", started)
    assert entries[1] == "Image file already existed. skip download."
    assert len(portal.requests_to(IMAGE_HOST)) == 1


def test_a_run_that_keeps_failing_is_started_five_times_and_then_left(user, portal):
    # A page without an image: no retry mends that.
    portal.route(PAGE_HOST, "/", Reply(body=page_with(b"nothing.png")))
    # The shipped 2 minutes between attempts, shortened; the limit is the shipped one.
    drop_in("daywall.service", "retry-soon.conf", "[Service]\nRestartSec=1s\n")
    user.log_on()
    assert user.systemctl("start", "daywall.service", check=False).returncode != 0
    wait_until(lambda: user.show("daywall.service", "ActiveState")["ActiveState"] == "failed", 30,
             "the service's failure")
    # Left failed: no more attempts, seconds after the last one.
    time.sleep(3)
    assert user.show("daywall.service", "ActiveState", "Result") == {"ActiveState": "failed", "Result": "exit-code"}
    assert len(portal.requests_to(PAGE_HOST)) == 5
    entries = entries_once(user, lambda found: sum(e.startswith("Couldn't Find Image URL") for e in found) >= 5,
                           "the five failures")
    assert len([e for e in entries if e.startswith("Couldn't Find Image URL")]) == 5, entries
    assert stored(user.home) is None


@pytest.mark.parametrize("desktop, passed_by, schema, key, expected", [
    # gnome-session sets its variables in the manager over D-Bus.
    ("GNOME", ["systemctl", "--user", "set-environment", "XDG_CURRENT_DESKTOP=GNOME"],
     "org.gnome.desktop.background", "picture-uri", "'file://{}'"),
    # Debian's Xsession scripts, and what the README tells other sessions to run.
    ("MATE", ["dbus-update-activation-environment", "--systemd", "XDG_CURRENT_DESKTOP"],
     "org.mate.background", "picture-filename", "'{}'"),
])
def test_the_sessions_desktop_reaches_the_service(user, desktop, passed_by, schema, key, expected):
    user.log_on()
    user.run(*passed_by, env={"XDG_CURRENT_DESKTOP": desktop})
    user.systemctl("start", "daywall.service")
    image = user.home / STATE / ".data" / IMAGE_NAME
    values = {(s, k): setting(user, s, k) for s, k in (
        ("org.gnome.desktop.background", "picture-uri"), ("org.mate.background", "picture-filename"))}
    assert values[(schema, key)] == expected.format(image), values
    others = {place: value for place, value in values.items() if place != (schema, key)}
    assert all(str(image) not in value for value in others.values()), others
    assert (user.home / ".config" / "dconf" / "user").exists()


# What a session's user has: a desktop program that daywall starts, and
# DISPLAY passed to the manager, as the README says. For pcmanfm, the desktop
# it asks to show the image: pcmanfm --desktop, started by the user's manager
# as a session's autostart would.
SETTERS = {"feh": (50, 80, 200), "xwallpaper": (220, 180, 30), "hsetroot": (30, 190, 190),
           "pcmanfm": (60, 170, 220)}


def pcmanfm_desktop(user, display):
    """Starts pcmanfm's desktop under the user's manager and waits until it
    covers the screen and answers on its socket."""
    user.run("systemd-run", "--user", "--unit=pcmanfm-desktop", f"--setenv=DISPLAY={display}",
             "/usr/bin/pcmanfm", "--desktop", "--profile", "LXDE")
    socket = pcmanfm_socket(user.runtime_dir, display)

    def shown():
        tree = subprocess.run(["xwininfo", "-root", "-children"], env={"DISPLAY": display}, capture_output=True,
                              text=True, timeout=15).stdout
        covering = "%dx%d+0+0" % SCREEN_SIZE
        return socket.is_socket() and any('"pcmanfm"' in line and covering in line for line in tree.splitlines())

    wait_until(shown, 30, "pcmanfm drawing the desktop")


# A user manager that cannot make user namespaces, as on a kernel that
# refuses them to users: started through this, whose filter its children
# (the generator, the service) inherit.
NO_USER_NAMESPACES = (sys.executable, str(Path(__file__).with_name("no_user_namespaces.py")))
# What the package's generator adds to the service there.
WITHOUT_NAMESPACES = "50-no-user-namespaces.conf"


def drop_ins(session):
    return [Path(path).name for path in session.show("daywall.service", "DropInPaths")["DropInPaths"].split()]


@pytest.mark.parametrize("tool, namespaces", [
    *((tool, "allowed") for tool in SETTERS),
    # Where users may make none, the service runs with the confinement that
    # needs no namespace, and reaches the desktop all the same.
    ("feh", "refused"), ("pcmanfm", "refused"),
])
def test_the_confined_service_starts_the_desktops_program_that_shows_the_image(user, portal, xvfb_display, tool,
                                                                               namespaces):
    """The service, confined as shipped, starts the desktop's program, which
    reaches the X server (and pcmanfm's desktop over its socket) and puts
    the image on the screen. A probe run before daywall by the same unit
    shows the confinement in force."""
    display = xvfb_display
    image_bytes = serve_colour(portal, SETTERS[tool])
    # The tools the service can find: the row's, and the mkdir that its shell
    # runs first.
    tools = Path("/home/.test-tools")
    shutil.rmtree(tools, ignore_errors=True)
    tools.mkdir(mode=0o755)
    for program in (tool, "mkdir"):
        (tools / program).symlink_to(shutil.which(program, path="/usr/bin:/bin"))
    # The probe: the process's capabilities and seccomp state, a write to
    # /usr, and the kernel's log device.
    drop_in("daywall.service", "probe.conf",
            "[Service]\nExecStartPre=/bin/grep -E '^(CapBnd|NoNewPrivs|Seccomp):' /proc/self/status\n"
            "ExecStartPre=-/bin/sh -c '/usr/bin/touch /usr/.daywall-probe; /bin/ls /dev/kmsg'\n")
    user.log_on(wrapper=NO_USER_NAMESPACES if namespaces == "refused" else ())
    assert (WITHOUT_NAMESPACES in drop_ins(user)) == (namespaces == "refused")
    if tool == "pcmanfm":
        pcmanfm_desktop(user, display)
    user.systemctl("set-environment", f"PATH={tools}")
    user.run("dbus-update-activation-environment", "--systemd", "DISPLAY", env={"DISPLAY": display})

    user.systemctl("start", "daywall.service")
    assert user.show("daywall.service", "Result") == {"Result": "success"}
    assert (user.home / STATE / ".data" / IMAGE_NAME).read_bytes() == image_bytes
    wait_for_colour(display, SETTERS[tool])
    lines = in_the_journal(lambda: [line.decode() for line in user.journal("daywall.service", identifier="daywall")],
                           lambda lines: lines[-1:] and lines[-1].endswith(" Enjoy, bye."), "the run's end")
    status = {key: value.strip() for key, value in (line.split(":", 1) for line in lines if ":" in line)
              if key in ("CapBnd", "NoNewPrivs", "Seccomp")}
    # None to gain, a system call filter.
    assert (status["NoNewPrivs"], status["Seccomp"]) == ("1", "2"), lines
    if namespaces == "allowed":
        # No capability; /usr read-only and no device but the basic ones.
        assert status["CapBnd"] == "0000000000000000", lines
        assert any(line.endswith("cannot touch '/usr/.daywall-probe': Read-only file system") for line in lines), lines
        assert any(line.endswith("cannot access '/dev/kmsg': No such file or directory") for line in lines), lines


def test_where_users_may_not_make_user_namespaces_the_timer_still_sets_the_image(user, portal):
    """The log-on run on a kernel that refuses user namespaces to users: the
    service runs with the confinement that needs none, stores the image and
    sets GNOME's keys (no desktop named: the last resort) on the user's bus."""
    # Yesterday the user enabled the timer.
    user.log_on()
    user.systemctl("enable", "daywall.timer")
    user.log_off()
    # From inside the run: memory both writable and executable, which is
    # refused, and no privilege to gain.
    drop_in("daywall.service", "probe.conf",
            "[Service]\nExecStartPre=-/usr/bin/python3 -c 'import mmap; mmap.mmap(-1, 4096, prot=7)'\n"
            "ExecStartPre=/bin/grep -E '^NoNewPrivs:' /proc/self/status\n")
    user.log_on(wrapper=NO_USER_NAMESPACES)
    assert WITHOUT_NAMESPACES in drop_ins(user)

    wait_until(lambda: stored(user.home) == [IMAGE_NAME], LOG_ON_WAIT, "the log-on run's image")
    image = user.home / STATE / ".data" / IMAGE_NAME
    assert image.read_bytes() == IMAGE_BYTES
    lines = in_the_journal(lambda: [line.decode() for line in user.journal("daywall.service", identifier="daywall")],
                           lambda lines: lines[-1:] and lines[-1].endswith(" Enjoy, bye."), "the run's end")
    # Refused by the system call filter (EPERM) or, where the kernel has it,
    # by its own W^X lock that the manager sets instead (EACCES).
    assert any(re.match(r"PermissionError: \[Errno (1|13)\]", line) for line in lines), lines
    assert "NoNewPrivs:\t1" in lines, lines
    assert user.show("daywall.service", "Result", "NRestarts") == {"Result": "success", "NRestarts": "0"}
    assert (image.stat().st_mode & 0o777, image.parent.stat().st_mode & 0o777) == (0o600, 0o700)
    assert setting(user, "org.gnome.desktop.background", "picture-uri") == repr(file_uri(image))


# The 0.1.0 package's units: the store where StateDirectory= puts it (~/.config
# on systemd 252), a daily timer.
OLD_UNITS = {
    "daywall.service": "[Unit]\nDescription=Make the day's Bing background image the desktop wallpaper\n"
                       "After=graphical-session.target\n\n[Service]\nType=oneshot\nStateDirectory=daywall\n"
                       "WorkingDirectory=%S/daywall\nExecStart=/usr/bin/daywall\n",
    "daywall.timer": "[Unit]\nDescription=Refresh the desktop wallpaper at log-on and daily\n\n[Timer]\n"
                     "OnStartupSec=1min\nOnCalendar=daily\nPersistent=true\nRandomizedDelaySec=15min\n\n"
                     "[Install]\nWantedBy=timers.target\n",
}


def old_package(directory):
    """A package of version 0.1.0 with 0.1.0's units, and this program."""
    root = directory / "root"
    units = root / "usr/lib/systemd/user"
    units.mkdir(parents=True)
    for name, text in OLD_UNITS.items():
        (units / name).write_text(text)
    (root / "usr/bin").mkdir()
    shutil.copy("/usr/bin/daywall", root / "usr/bin/daywall")
    (root / "DEBIAN").mkdir()
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    (root / "DEBIAN/control").write_text(
        f"Package: daywall\nVersion: 0.1.0\nArchitecture: {architecture}\n"
        "Maintainer: the daywall authors <maintainers@daywall.invalid>\nDescription: daywall 0.1.0\n")
    deb = directory / "daywall_0.1.0.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(deb)], check=True,
                   capture_output=True, timeout=120)
    return deb


def test_an_upgrade_reaches_the_running_manager(system, user, portal, tmp_path):
    """A user of 0.1.0, logged on while the package is upgraded: the next run
    is the new service's, with no command of the user's but the README's."""
    _, _, installation = system
    installation.dpkg_install(old_package(tmp_path))
    try:
        user.log_on()
        user.systemctl("enable", "--now", "daywall.timer")
        user.systemctl("start", "daywall.service")
        [old_image] = user.home.rglob(IMAGE_NAME)

        installation.dpkg_install(installation.deb)
        # The manager has taken up the new units.
        assert user.show("daywall.service", "NeedDaemonReload", "Restart") == {
            "NeedDaemonReload": "no", "Restart": "on-failure"}
        started = time.time()
        if old_image.is_relative_to(user.home / OLD_STORE):
            # systemd 252 put 0.1.0's store in ~/.config: the README's steps,
            # as written, move it and run the service.
            user.run("sh", "-c", "mkdir -p ~/.local/state/daywall/.data && "
                                 "mv -n ~/.config/daywall/.data/* ~/.local/state/daywall/.data/ && "
                                 "systemctl --user start daywall.service")
        else:
            user.systemctl("start", "daywall.service")
        assert entries_once(user, lambda e: len(e) >= 3, "the run's entries", started) == [
            "Image URL found: th?id=OHR.Picture_UHD.jpg", "Image file already existed. skip download.",
            "Enjoy, bye."]
        assert stored(user.home) == [IMAGE_NAME]
        assert len(portal.requests_to(IMAGE_HOST)) == 1
    finally:
        installation.dpkg_install(installation.deb)


def test_a_start_that_fails_before_daywall_runs_says_why(user):
    """Where the service cannot be set up at all (here: no user namespace,
    and the generator's drop-in overridden by an empty one of the user's),
    the log that the README's troubleshooting starts from says so."""
    overrides = user.home / ".config/systemd/user/daywall.service.d"
    overrides.mkdir(parents=True)
    (overrides / WITHOUT_NAMESPACES).write_text("")
    subprocess.run(["chown", "-R", f"{user.uid}:{user.uid}", str(user.home / ".config")], check=True)
    user.log_on(wrapper=NO_USER_NAMESPACES)
    assert user.systemctl("start", "daywall.service", check=False).returncode != 0
    # daywall's own log says that it did not run, and where to look.
    said = in_the_journal(lambda: user.run("journalctl", "--user", "-t", "daywall", "--no-pager", "-o", "cat").stdout,
                          lambda shown: "daywall did not run" in shown, "the service's line")
    assert re.fullmatch(r"daywall did not run: its service could not be set up \(status=2\d\d\); "
                        r"journalctl --user -u daywall.service says why", said.splitlines()[-1]), said
    # There, the manager's reason.
    assert "Failed to set up" in in_the_journal(
        lambda: user.run("journalctl", "--user", "-u", "daywall.service", "--no-pager").stdout,
        lambda shown: "Failed to set up" in shown, "the manager's reason")
    assert stored(user.home) is None
