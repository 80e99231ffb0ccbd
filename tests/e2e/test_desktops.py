"""The wallpaper as each Linux desktop keeps it, after a whole run of the built
program: GSettings through the keyfile back end with the installed schemas,
XFCE's real xfconf daemon, and stand-ins for the Plasma shell, the wallpaper
portal and pcmanfm-qt. The session bus is a private dbus-daemon of the test."""

import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest
from gi.repository import GLib

from desktop_services import start_stand_in
from desktop_session import BUS_CONFIG
from harness import (IMAGE_BYTES, IMAGE_HOST, PAGE_HOST, check_first_run, file_uri, first_run_entries, page_with,
                      path_of_uri, request_target, stop, stored_image)
from portal import Reply

HERE = Path(__file__).resolve().parent
NODE = os.environ.get("NODE") or shutil.which("node")
XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
GNOME = "org.gnome.desktop.background"
CINNAMON = "org.cinnamon.desktop.background"
MATE = "org.mate.background"
SCHEMA_KEYS = {GNOME: ["picture-uri", "picture-uri-dark"], CINNAMON: ["picture-uri"], MATE: ["picture-filename"]}
# How each of the three places the picture; "none" shows a plain colour.
PLACEMENT = "picture-options"
# Far beyond the few seconds that any unanswered D-Bus call or helper may
# hold up a run, far below GLib's default call timeout of 25 seconds.
UNANSWERED_RUN_LIMIT = 20


# Helpers -------------------------------------------------------------------

def read_line(process, seconds=10):
    """The first line the process prints, waited for at most seconds."""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    ready = selector.select(seconds)
    selector.close()
    assert ready, f"{process.args[0]} printed nothing within {seconds} s"
    return process.stdout.readline().decode().strip()


def route_image(portal, address):
    """Serves the page whose image has the site-relative address (bytes)."""
    portal.route(PAGE_HOST, "/", Reply(body=page_with(b"/" + address)))
    portal.route(IMAGE_HOST, "/" + request_target(address), Reply(body=IMAGE_BYTES))


def gsettings_tool(config_home, *args):
    """gsettings on the keyfile back end the runs write to; what it prints."""
    # In a UTF-8 locale, so that gsettings prints non-ASCII text as it is.
    env = {"PATH": "/usr/bin:/bin", "GSETTINGS_BACKEND": "keyfile", "XDG_CONFIG_HOME": str(config_home),
           "LC_ALL": "C.UTF-8"}
    return subprocess.run(["gsettings", *args], env=env, capture_output=True, text=True, check=True,
                          timeout=30).stdout


def gsettings(config_home):
    """Every wallpaper key of the three schemas and their placements, as the
    desktops would read them."""
    values = {}
    for schema, keys in SCHEMA_KEYS.items():
        for key in [*keys, PLACEMENT]:
            out = gsettings_tool(config_home, "get", schema, key)
            values[(schema, key)] = GLib.Variant.parse(None, out, None, None).unpack()
    return values


def odd_directory(parent, *parts):
    """A working directory below parent whose path holds the given bytes."""
    path = os.fsencode(parent)
    for part in parts:
        path = os.path.join(path, part)
        os.mkdir(path)
    return os.fsdecode(path)


# Fixtures ------------------------------------------------------------------

@pytest.fixture
def started():
    """Processes a test starts; each one still running is ended afterwards."""
    processes = []
    yield processes
    for process in processes:
        if process.poll() is None:
            stop(process)


@pytest.fixture
def bus(tmp_path, runtime_dir, started):
    """A private session bus, listening where systemd's user manager puts one.
    It starts no service: a case starts those it has itself."""
    config = tmp_path / "bus.conf"
    config.write_text(BUS_CONFIG.format(kind="session", socket=runtime_dir / "bus", services=""))
    daemon = subprocess.Popen(["dbus-daemon", "--config-file", str(config), "--nofork", "--print-address"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started.append(daemon)
    return read_line(daemon)


@pytest.fixture
def service(bus, tmp_path, started):
    """Starts a stand-in of desktop_services.py; returns what it recorded."""

    def start(kind, behaviour="answer"):
        process, calls = start_stand_in(bus, tmp_path / f"{kind}.calls", kind, behaviour)
        started.append(process)
        return calls

    return start


@pytest.fixture
def xfconf(bus, tmp_path, started):
    """The real xfconf daemon on the private bus; calls xfconf-query there."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "DBUS_SESSION_BUS_ADDRESS": bus,
           "XDG_CONFIG_HOME": str(tmp_path / "xfconf")}
    started.append(subprocess.Popen([XFCONFD], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for _ in range(100):
        owned = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.NameHasOwner", "org.xfce.Xfconf"],
                               env=env, capture_output=True, text=True, timeout=10).stdout
        if "true" in owned:
            break
        time.sleep(0.1)
    else:
        pytest.fail("xfconfd did not take its name on the bus")

    def query(*args):
        return subprocess.run(["xfconf-query", "-c", "xfce4-desktop", *args], env=env, capture_output=True,
                              text=True, timeout=30)

    return query


def desktop_env(bus, desktop=None, session=None):
    return {"DBUS_SESSION_BUS_ADDRESS": bus, "XDG_CURRENT_DESKTOP": desktop, "DESKTOP_SESSION": session}


# GSettings desktops ----------------------------------------------------------

GSETTINGS_DESKTOPS = [
    # (XDG_CURRENT_DESKTOP, DESKTOP_SESSION, schema, the form its keys take)
    ("GNOME", None, GNOME, "uri"),
    ("Budgie:GNOME", None, GNOME, "uri"),
    ("Unity:Unity7:ubuntu", "cinnamon", GNOME, "uri"),
    (None, "pantheon", GNOME, "uri"),
    ("X-Cinnamon", None, CINNAMON, "uri"),
    (None, "cinnamon", CINNAMON, "uri"),
    ("MATE", None, MATE, "path"),
    ("", "mate", MATE, "path"),
]


@pytest.mark.parametrize("desktop, session_name, schema, form", GSETTINGS_DESKTOPS)
def test_a_gsettings_desktop_gets_its_own_keys_and_no_others(portal, daywall, tmp_path, config_home, desktop,
                                                             session_name, schema, form):
    # Spaces and non-ASCII letters: a URI escapes them, MATE's plain path not.
    directory = odd_directory(tmp_path, "my pictures ä".encode())
    before = gsettings(config_home)
    run = daywall(cwd=directory, env={"XDG_CURRENT_DESKTOP": desktop, "DESKTOP_SESSION": session_name})
    image = check_first_run(run, directory)
    expected = dict(before)
    for key in SCHEMA_KEYS[schema]:
        expected[(schema, key)] = file_uri(image) if form == "uri" else str(image)
    assert gsettings(config_home) == expected


@pytest.mark.parametrize("desktop, schema", [("GNOME", GNOME), ("X-Cinnamon", CINNAMON), ("MATE", MATE)])
def test_a_plain_colour_gives_way_to_the_picture_and_every_other_placement_stays(portal, daywall, workdir,
                                                                                 config_home, desktop, schema):
    # As the desktop's own settings do when the user picks a picture. MATE's
    # placements hold no "none": its plain colour is an empty picture-filename.
    # gsettings range prints "enum", then each value quoted, a line each.
    placements = [line.strip("'") for line in gsettings_tool(config_home, "range", schema, PLACEMENT).split()[1:]]
    assert "centered" in placements and ("none" in placements) == (schema != MATE)
    after = {}
    for placement in placements:
        gsettings_tool(config_home, "set", schema, PLACEMENT, placement)
        run = daywall(env={"XDG_CURRENT_DESKTOP": desktop})
        assert (run.returncode, run.entries[-1]) == (0, "Enjoy, bye.")
        after[placement] = gsettings(config_home)[(schema, PLACEMENT)]
    assert after == {placement: "zoom" if placement == "none" else placement for placement in placements}


def test_mate_keeps_its_picture_where_the_path_is_not_utf8(portal, daywall, tmp_path, config_home):
    # MATE's key holds a plain path, as UTF-8 text: a path of other bytes has no
    # place there, and the run leaves the picture the user had.
    gsettings_tool(config_home, "set", MATE, "picture-filename", "/old/picture.jpg")
    before = gsettings(config_home)
    assert before[(MATE, "picture-filename")] == "/old/picture.jpg"
    directory = odd_directory(tmp_path, b"caf\xe9")
    run = daywall(cwd=directory, env={"XDG_CURRENT_DESKTOP": "MATE"})
    check_first_run(run, directory)
    assert gsettings(config_home) == before


# XFCE ----------------------------------------------------------------------

XFCE_CHANNELS = [
    ("every existing last-image is set, no other is added",
     {"/backdrop/screen0/monitor0/workspace0/last-image": "/old/a.jpg",
      "/backdrop/screen0/monitor0/workspace1/last-image": "/old/b.jpg",
      "/backdrop/screen0/monitorHDMI-1/workspace0/last-image": "/old/c.jpg",
      "/backdrop/screen0/monitorDP-2/workspace0/image-style": 5},
     ["/backdrop/screen0/monitor0/workspace0/last-image", "/backdrop/screen0/monitor0/workspace1/last-image",
      "/backdrop/screen0/monitorHDMI-1/workspace0/last-image"], {}),
    ("without a last-image, the first slot that xfconf knows gets one",
     {"/backdrop/screen0/monitorVirtual-1/workspace1/image-style": 5,
      "/backdrop/screen0/monitorVirtual-1/workspace0/color-style": 0},
     ["/backdrop/screen0/monitorVirtual-1/workspace0/last-image"], {}),
    ("an empty channel gets the first screen, monitor and workspace",
     {},
     ["/backdrop/screen0/monitor0/workspace0/last-image"], {}),
    # Without a display to name the monitors by, as in an empty channel.
    ("older xfdesktops' properties, as Debian's desktop-base gives them, are left as they are",
     {"/backdrop/screen0/monitor0/last-image": "/old/a.jpg",
      "/backdrop/screen0/monitor0/image-path": "/old/a.jpg"},
     ["/backdrop/screen0/monitor0/workspace0/last-image"], {}),
    # Styles: 0 None (a plain colour), 1 Centered, 2 Tiled, 3 Stretched,
    # 4 Scaled, 5 Zoomed, 6 Spanning screens.
    ("a style of None beside a last-image set becomes Zoomed, every other style stays",
     {**{f"/backdrop/screen0/monitor0/workspace{style}/{leaf}": value
         for style in range(7) for leaf, value in [("last-image", "/old/a.jpg"), ("image-style", style)]},
      "/backdrop/screen0/monitorDP-2/workspace0/image-style": 0},
     [f"/backdrop/screen0/monitor0/workspace{style}/last-image" for style in range(7)],
     {"/backdrop/screen0/monitor0/workspace0/image-style": "5"}),
    ("a style of None where a last-image is added becomes Zoomed",
     {"/backdrop/screen0/monitorVirtual-1/workspace0/image-style": 0},
     ["/backdrop/screen0/monitorVirtual-1/workspace0/last-image"],
     {"/backdrop/screen0/monitorVirtual-1/workspace0/image-style": "5"}),
]


def xfconf_values(xfconf):
    """Every property the channel shows, with its value: the user's own and
    the defaults of the system's configuration directories (Debian 13's
    xfconf reads desktop-base's), which the channel lists alike."""
    return {name: xfconf("-p", name).stdout for name in xfconf("-l").stdout.split()}


@pytest.mark.parametrize("case, known, set_ones, styles", XFCE_CHANNELS,
                         ids=[c[0] for c in XFCE_CHANNELS])
def test_xfce_sets_the_backdrops_in_xfconf(portal, daywall, workdir, bus, xfconf, case, known, set_ones, styles):
    for name, value in known.items():
        kind = "string" if isinstance(value, str) else "int"
        assert xfconf("-p", name, "-n", "-t", kind, "-s", str(value)).returncode == 0
    expected = xfconf_values(xfconf)
    assert set(known) <= set(expected)
    run = daywall(env=desktop_env(bus, "XFCE"))
    image = check_first_run(run, workdir)

    expected.update({name: f"{image}\n" for name in set_ones})
    expected.update({name: f"{style}\n" for name, style in styles.items()})
    assert xfconf_values(xfconf) == expected


def test_xfce_keeps_its_backdrops_where_the_path_is_not_utf8(portal, daywall, tmp_path, bus, xfconf):
    # xfconf holds text only: the run leaves every backdrop as it was and adds none.
    known = "/backdrop/screen0/monitor0/workspace0/last-image"
    assert xfconf("-p", known, "-n", "-t", "string", "-s", "/old/a.jpg").returncode == 0
    assert xfconf("-p", known.replace("last-image", "image-style"), "-n", "-t", "int", "-s", "0").returncode == 0
    before = xfconf_values(xfconf)
    assert before[known] == "/old/a.jpg\n"
    directory = odd_directory(tmp_path, b"caf\xe9")
    run = daywall(cwd=directory, env=desktop_env(bus, "XFCE"))
    check_first_run(run, directory)
    assert xfconf_values(xfconf) == before


# KDE Plasma --------------------------------------------------------------------

def plasma_shell_result(script, tmp_path):
    """What the recorded script does in a Plasma shell of two desktops."""
    file = tmp_path / "plasma-script.js"
    file.write_text(script, encoding="utf-8")
    shell = subprocess.run([NODE, str(HERE / "fake_plasma_shell.js"), "desktops", str(file)], capture_output=True,
                           timeout=60)
    assert shell.returncode == 0, shell.stderr.decode()
    return json.loads(shell.stdout)


INJECTED = b'x";globalThis.injected=1;"'
PLASMA_PATHS = [
    # (case, working directory below tmp_path, site-relative image address)
    ("a plain path", [b"plain"], b"th?id=OHR.Picture_UHD.jpg"),
    ("quotes and backslashes", [b"it's \"quoted\" \\ and \\\\"], b"th?id=OHR.Picture_UHD.jpg"),
    ("line terminators", ["a\nb\rc\u2028d\u2029e".encode()], b"th?id=OHR.Picture_UHD.jpg"),
    ("script text", [b"<", b"script>" + INJECTED + b"<", b"script>"], b"th?id=OHR.Picture_UHD.jpg"),
    ("bytes that are not UTF-8", [b"caf\xe9"], b"th?id=OHR.Caf\xe9.jpg"),
    ("a file name with quotes and script text", [b"plain"], b"th?id=OHR." + INJECTED + b"');injected=2;('.jpg"),
]


@pytest.mark.parametrize("case, parts, address", PLASMA_PATHS, ids=[c[0] for c in PLASMA_PATHS])
def test_plasma_gets_a_script_that_sets_exactly_the_image_on_every_desktop(portal, daywall, tmp_path, bus, service,
                                                                          config_home, case, parts, address):
    calls = service("kde")
    route_image(portal, address)
    directory = odd_directory(tmp_path, *parts)
    before = gsettings(config_home)
    run = daywall(cwd=directory, env=desktop_env(bus, "KDE"))
    name = address[len("th?id="):]
    assert run.returncode == 0
    assert run.entries[-1] == "Enjoy, bye."

    [call] = calls()
    assert call["method"] == "evaluateScript"
    shell = plasma_shell_result(call["args"][0], tmp_path)
    assert "injected" not in shell["globals"]
    image = str(stored_image(directory, os.fsdecode(name)))
    for desktop in shell["desktops"]:
        assert desktop["plugin"] == "org.kde.image"
        assert list(desktop["config"]) == ["Wallpaper/org.kde.image/General/Image"]
        assert path_of_uri(desktop["config"]["Wallpaper/org.kde.image/General/Image"]) == image
    assert gsettings(config_home) == before


# The freedesktop portal and the fallbacks -------------------------------------------

def test_another_desktop_asks_the_portal_for_the_background_only(portal, daywall, workdir, bus, service,
                                                                 config_home):
    calls = service("portal")
    before = gsettings(config_home)
    run = daywall(env=desktop_env(bus, "sway"))
    image = check_first_run(run, workdir)
    assert calls() == [{"interface": "org.freedesktop.portal.Wallpaper", "method": "SetWallpaperURI",
                        "args": ["", file_uri(image), {"show-preview": False, "set-on": "background"}]}]
    assert gsettings(config_home) == before


def test_the_bus_is_found_in_the_runtime_directory_as_under_systemd(portal, daywall, workdir, runtime_dir, service):
    calls = service("portal")
    run = daywall(env={"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": str(runtime_dir)})
    image = check_first_run(run, workdir)
    assert [call["args"][1] for call in calls()] == [file_uri(image)]


def test_another_desktop_without_a_portal_gets_the_gnome_keys(portal, daywall, workdir, bus, config_home):
    before = gsettings(config_home)
    run = daywall(env=desktop_env(bus, "Hyprland"))
    image = check_first_run(run, workdir)
    expected = dict(before)
    expected[(GNOME, "picture-uri")] = expected[(GNOME, "picture-uri-dark")] = file_uri(image)
    assert gsettings(config_home) == expected


# Desktops that do not answer ---------------------------------------------------

@pytest.fixture
def mute_bus(tmp_path):
    """A socket that takes connections and never says a word."""
    path = tmp_path / "mute-bus"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(16)
    yield f"unix:path={path}"
    listener.close()


UNANSWERED = [
    # (case, desktop, stand-in service and its behaviour, or a mute bus; whether GNOME's keys end up set)
    ("a Plasma shell that never replies", "KDE", ("kde", "silent"), False),
    ("a portal that never replies", "sway", ("portal", "silent"), True),
    ("a portal that never answers the request", "sway", ("portal", "no-response"), False),
    ("a bus that never answers, on Plasma", "KDE", "mute", False),
    ("a bus that never answers, elsewhere", "sway", "mute", True),
    ("no xfconf daemon", "XFCE", None, False),
]


@pytest.mark.parametrize("case, desktop, stand_in, gnome_set", UNANSWERED, ids=[c[0] for c in UNANSWERED])
def test_a_desktop_that_does_not_answer_holds_the_run_up_only_briefly(portal, daywall, workdir, bus, service,
                                                                      request, config_home, case, desktop, stand_in,
                                                                      gnome_set):
    address = bus
    if stand_in == "mute":
        address = request.getfixturevalue("mute_bus")
    elif stand_in:
        service(*stand_in)
    before = gsettings(config_home)
    run = daywall(env=desktop_env(address, desktop), timeout=UNANSWERED_RUN_LIMIT)
    image = check_first_run(run, workdir)
    expected = dict(before)
    if gnome_set:
        expected[(GNOME, "picture-uri")] = expected[(GNOME, "picture-uri-dark")] = file_uri(image)
    assert gsettings(config_home) == expected


@pytest.mark.parametrize("desktop", ["GNOME", "X-Cinnamon", "MATE", "sway"])
def test_dconf_on_a_bus_that_never_answers_holds_the_run_up_only_briefly(portal, daywall, mute_bus, desktop):
    # dconf, the GSettings back end of real sessions, writes through the bus.
    run = daywall(env={**desktop_env(mute_bus, desktop), "GSETTINGS_BACKEND": None}, timeout=UNANSWERED_RUN_LIMIT)
    assert (run.returncode, run.entries) == (0, first_run_entries())


# LXQt --------------------------------------------------------------------------

PCMANFM_QT = """#!/bin/sh
# A stand-in for pcmanfm-qt: records its arguments and is noisy.
printf '%s\\0' "$@" > "{record}"
echo "pcmanfm-qt on standard output"
echo "pcmanfm-qt on standard error" >&2
{ending}
"""


@pytest.fixture
def pcmanfm_qt(tmp_path):
    """Puts a stand-in pcmanfm-qt first on PATH; returns its recorded arguments."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "pcmanfm-qt.args"
    pid_file = tmp_path / "pcmanfm-qt.pid"

    def install(ending="exit 0"):
        program = bin_dir / "pcmanfm-qt"
        program.write_text(PCMANFM_QT.format(record=record, ending=ending.format(pid_file=pid_file)))
        program.chmod(0o755)
        return {"PATH": f"{bin_dir}:/usr/bin:/bin", "XDG_CURRENT_DESKTOP": "LXQt"}

    yield install, record, pid_file
    if pid_file.exists():
        # The stand-in that stays (sleep has taken its process) is ended here.
        try:
            os.kill(int(pid_file.read_text()), signal.SIGTERM)
        except ProcessLookupError:
            pass


def test_lxqt_gets_the_path_as_one_argument_without_a_shell(portal, daywall, tmp_path, pcmanfm_qt):
    install, record, _ = pcmanfm_qt
    directory = odd_directory(tmp_path, b"a b; touch pwned $(touch pwned2) `touch pwned3` 'q' \"d\" \\")
    run = daywall(cwd=directory, env=install())
    image = check_first_run(run, directory)
    # No profile holds a mode yet, so LXQt's own is asked for.
    assert record.read_bytes() == (b"--set-wallpaper=" + os.fsencode(image) + b"\0"
                                   + b"--wallpaper-mode=stretch\0")
    assert not any(name.startswith("pwned") for name in os.listdir(directory))


def test_a_pcmanfm_qt_that_stays_holds_the_run_up_only_briefly(portal, daywall, workdir, pcmanfm_qt):
    install, record, pid_file = pcmanfm_qt
    run = daywall(env=install("echo $$ > '{pid_file}'; exec sleep 300"), timeout=UNANSWERED_RUN_LIMIT)
    image = check_first_run(run, workdir)
    assert record.read_bytes() == (b"--set-wallpaper=" + os.fsencode(image) + b"\0"
                                   + b"--wallpaper-mode=stretch\0")
