"""The wallpaper on a real screen: each row starts a real desktop headless
(screen.py), runs the built daywall as the session's timer would, and checks
what the user sees: the run's log, the stored image, the desktop's own setting
read back by the desktop's own tool, and the colour at the centre of the
screen."""

import configparser
import os
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

from harness import first_run_entries
from screen import (SCREEN_SIZE, SWAY_SCREEN_SIZE, centre_pixel, public_session, run_as_session_user, run_daywall,
                    serve_colour, session, solid_jpeg, start_bus, start_labwc, start_openbox, start_portal_stand_in,
                    start_sway, start_xorg_dummy, start_xvfb, stored_image, sway_centre_pixel, sway_pixel,
                    wait_for_colour, wait_until, wayland_windows, window_manager_running)
from wayland_screen import start_gnome_shell_wayland, start_kwin_wayland

assert session and public_session  # the fixtures, imported for the cases below

# How long a desktop may take to start before the case gives up.
START_WAIT = 20


def read_ini(path, keep_case=True):
    """A desktop's settings file as its own (Qt or GLib) reader takes it:
    repeated keys and '%' allowed; key case kept unless keep_case is false."""
    config = configparser.RawConfigParser(strict=False, interpolation=None)
    if keep_case:
        config.optionxform = str
    config.read(path)
    return config


def tool(env, *argv, check=True):
    """A desktop's own command-line tool, run in the session."""
    result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=15)
    if check:
        assert result.returncode == 0, f"{argv}: {result.stderr}"
    return result.stdout.strip()


def file_uri(path):
    return Path(path).as_uri()


def dconf_read(env, key):
    return tool(env, "dconf", "read", key)


def bus_name_owned(env, name):
    return "true" in tool(env, "gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name,
                          check=False)


def press_key(env, key):
    tool(env, "xdotool", "key", key)


# GNOME Shell ------------------------------------------------------------------

def start_gnome(session, env):
    # GNOME Shell ends at once without a system bus; a private one will do.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(session, system=True)
    session.start(["gnome-shell", "--x11", "--replace", "--sm-disable"], env=env, name="gnome-shell")
    wait_until(lambda: "GNOME Shell started" in session.log("gnome-shell"), START_WAIT, "GNOME Shell starting")
    # It starts in the overview, which covers the wallpaper.
    press_key(env, "Escape")


def check_gnome(session, env, image):
    uri = repr(file_uri(image))
    assert dconf_read(env, "/org/gnome/desktop/background/picture-uri") == uri
    assert dconf_read(env, "/org/gnome/desktop/background/picture-uri-dark") == uri


# Cinnamon -----------------------------------------------------------------------

def start_cinnamon(session, env):
    # Cinnamon 6.4's session manager aborts without a system bus (Cinnamon
    # 5.6's went on without one); a private one will do.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(session, system=True)
    session.start(["cinnamon-session", "--session", "cinnamon"], env=env, name="cinnamon-session")
    wait_until(lambda: bus_name_owned(env, "org.Cinnamon"), START_WAIT, "Cinnamon starting")


def check_cinnamon(session, env, image):
    assert dconf_read(env, "/org/cinnamon/desktop/background/picture-uri") == repr(file_uri(image))


# MATE ---------------------------------------------------------------------------

def start_mate(session, env):
    session.start(["caja", "--force-desktop", "--no-default-window"], env=env, name="caja")
    wait_until(lambda: desktop_window(env, '("desktop_window" "Caja")'), START_WAIT, "caja drawing the desktop")


def desktop_window(env, wm_class):
    """Whether a child of the root window of that WM_CLASS (as xwininfo shows
    it) covers the screen."""
    geometry = "%dx%d+0+0" % SCREEN_SIZE
    tree = tool(env, "xwininfo", "-root", "-children", check=False)
    return any(wm_class in line and geometry in line for line in tree.splitlines())


def check_mate(session, env, image):
    assert dconf_read(env, "/org/mate/desktop/background/picture-filename") == repr(str(image))


# XFCE ---------------------------------------------------------------------------

def xfconf(env, *args, check=True):
    return tool(env, "xfconf-query", "-c", "xfce4-desktop", *args, check=check)


def xfce_images(env):
    """The last-images of a screen, monitor and workspace, the backdrops
    xfdesktop draws; not those of other shapes, such as the defaults for
    older xfdesktops that Debian's desktop-base gives (monitor0/last-image)."""
    return [name for name in xfconf(env, "-l", check=False).split()
            if name.endswith("/last-image") and "/workspace" in name]


XFCE_EARLIER_COLOUR = (120, 60, 200)


def start_xfdesktop(session, env):
    """xfdesktop, waited for until its desktop window is there and the
    channel stays as it left it: XFCE 4.18's saves the backdrops it shows a
    moment after making the window, 4.20's saves none. (Without a window
    manager, 4.18's draws nothing until a backdrop changes.)"""
    session.start(["xfdesktop", "--disable-wm-check"], env=env, name="xfdesktop")
    # Of any size: 4.18's stays small until it draws.
    wait_until(lambda: '"Desktop": ("xfdesktop" "Xfdesktop")' in tool(env, "xwininfo", "-root", "-children",
                                                                       check=False),
               START_WAIT, "xfdesktop's desktop window")
    listed = [None]

    def settled():
        time.sleep(1)
        now, listed[0] = listed[0], xfconf(env, "-l", check=False)
        return now == listed[0]

    wait_until(settled, START_WAIT, "xfdesktop saving its backdrops")


def start_xfce(session, env):
    """A session whose user chose an image earlier: the channel holds it for
    the screen's one monitor ("screen" under Xvfb) and workspace, as
    xfdesktop's settings save it."""
    earlier = session.home / "earlier.jpg"
    earlier.write_bytes(solid_jpeg(XFCE_EARLIER_COLOUR))
    xfconf(env, "-p", "/backdrop/screen0/monitorscreen/workspace0/last-image", "-n", "-t", "string", "-s",
           str(earlier))
    start_xfdesktop(session, env)


def start_fresh_xfce(session, env):
    """A session whose channel holds no backdrop yet: xfdesktop shows its
    default image, and the first run must find the names it uses."""
    start_xfdesktop(session, env)
    xfconf(env, "-p", "/backdrop", "-r", "-R")
    wait_until(lambda: not xfce_images(env), START_WAIT, "the backdrop properties going")


def check_xfce(session, env, image):
    names = xfce_images(env)
    assert names
    for name in names:
        assert xfconf(env, "-p", name) == str(image), name


# KDE Plasma ---------------------------------------------------------------------

def plasma_script(env, script):
    return tool(env, "gdbus", "call", "--session", "--dest", "org.kde.plasmashell", "--object-path", "/PlasmaShell",
                "--method", "org.kde.PlasmaShell.evaluateScript", script, check=False)


def plasma_desktops(env):
    reply = plasma_script(env, "print(desktops().length)")
    digits = "".join(c for c in reply if c.isdigit())
    return digits and int(digits) >= 1


def plasma_session(kind, start):
    """What a Plasma session of the installed release has that tells its
    programs which it is: DESKTOP_SESSION, the name of the session file (in
    /usr/share/KIND) whose command is start, as a display manager sets it
    (plasma and plasmawayland for Plasma 5, plasmax11 and plasma for
    Plasma 6), and what startplasma sets, KDE_SESSION_VERSION the major
    version that file carries."""
    for path in sorted(Path("/usr/share", kind).glob("plasma*.desktop")):
        entry = read_ini(path)["Desktop Entry"]
        if start in entry.get("Exec", ""):
            version = entry.get("X-KDE-PluginInfo-Version", "5").split(".")[0]
            return {"DESKTOP_SESSION": path.stem, "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": version}
    return {}


def start_plasma(session, env):
    session.start(["plasmashell", "--no-respawn"], env=env, name="plasmashell")
    wait_until(lambda: bus_name_owned(env, "org.kde.plasmashell"), START_WAIT, "plasmashell on the bus")
    wait_until(lambda: plasma_desktops(env), START_WAIT, "Plasma's desktops")


def check_plasma(session, env, image):
    applets = Path(env["XDG_CONFIG_HOME"]) / "plasma-org.kde.plasma.desktop-appletsrc"

    def images():
        config = read_ini(applets)
        return [config[section]["Image"] for section in config.sections()
                if section.endswith("][Wallpaper][org.kde.image][General") and "Image" in config[section]]

    found = wait_until(images, 10, "Plasma writing its applets file")
    assert set(found) == {file_uri(image)}


# LXDE and pcmanfm's desktop ------------------------------------------------------

LXDE_COLOUR = (60, 170, 220)
PI_COLOUR = (200, 120, 160)
OPENBOX_COLOUR = (250, 200, 200)
# Far beyond the few seconds daywall waits for a pcmanfm.
STAYING_RUN_LIMIT = 20
# An image wider than the screen: only a mode that covers the screen shows it
# in the corners too, where a mode that fits it shows the desktop's colour.
WIDE_IMAGE = (640, 240)
CORNER = (8, 8)


PCMANFM_CLASS = '("pcmanfm" "Pcmanfm")'


def pcmanfm_desktop_shown(env, size=SCREEN_SIZE, as_user=list):
    """Whether a window of pcmanfm's covers the screen (on its own, or in a
    window manager's frame) as the desktop: pcmanfm 1.4 (GTK 3) gives the
    window its type a moment after showing it, and until then it is no
    desktop to daywall either. as_user wraps the commands where only the
    session's user may reach the display."""
    geometry = "%dx%d+0+0" % size
    tree = tool(env, *as_user(["xwininfo", "-root", "-tree"]), check=False)
    windows = [line.split()[0] for line in tree.splitlines() if PCMANFM_CLASS in line and geometry in line]
    return any("_NET_WM_WINDOW_TYPE_DESKTOP" in tool(env, *as_user(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"]),
                                                     check=False)
               for window in windows)


def start_lxde(session, env):
    """LXDE as its session file starts it: lxsession runs openbox, lxpanel and
    pcmanfm --desktop --profile LXDE, which draws its own wallpaper."""
    session.start(["lxsession", "-s", "LXDE", "-e", "LXDE"], env=env, name="lxsession")
    wait_until(lambda: pcmanfm_desktop_shown(env), START_WAIT, "pcmanfm drawing the desktop")


def pcmanfm_profile(env, profile="LXDE"):
    config = read_ini(Path(env["XDG_CONFIG_HOME"]) / "pcmanfm" / profile / "desktop-items-0.conf", keep_case=False)
    return dict(config["*"]) if config.has_section("*") else {}


def corner_pixel(display):
    """The pixel at CORNER: the centre of a screen twice its size."""
    return centre_pixel(display, size=(2 * CORNER[0], 2 * CORNER[1]))


def check_lxde(session, env, image):
    wait_until(lambda: pcmanfm_profile(env).get("wallpaper") == str(image), 10, "pcmanfm saving the wallpaper")
    # The image covers the screen, cut at its sides.
    wait_for_colour(env["DISPLAY"], LXDE_COLOUR, pixel=corner_pixel)


# LXQt ---------------------------------------------------------------------------

def pcmanfm_settings(env):
    config = read_ini(Path(env["XDG_CONFIG_HOME"]) / "pcmanfm-qt" / "lxqt" / "settings.conf")
    return dict(config["Desktop"]) if config.has_section("Desktop") else {}


def start_lxqt(session, env):
    session.start(["pcmanfm-qt", "--desktop", "--profile=lxqt"], env=env, name="pcmanfm-qt")
    wait_until(lambda: desktop_window(env, '("pcmanfm-qt" "pcmanfm-qt")'), START_WAIT,
               "pcmanfm-qt drawing the desktop")


def earlier_lxqt_profile(session, env):
    """The settings an earlier session left, its desktop not running yet."""
    path = Path(env["XDG_CONFIG_HOME"]) / "pcmanfm-qt" / "lxqt" / "settings.conf"
    path.parent.mkdir(parents=True)
    path.write_text("[Desktop]\nBgColor=#000000\nWallpaper=/usr/share/lxqt/wallpapers/waves-logo.png\n"
                    "WallpaperMode=stretch\n")


def check_lxqt(session, env, image):
    settings = wait_until(lambda: pcmanfm_settings(env).get("Wallpaper") == str(image) and pcmanfm_settings(env),
                          10, "pcmanfm-qt saving the wallpaper")
    assert settings.get("WallpaperMode") not in (None, "none")


# Budgie and GNOME Flashback -------------------------------------------------------

def wait_for_own_background(env):
    """Waits until the desktop shows a background of its own where the X
    server's was black: daywall's image must then replace what the desktop
    already draws, not be read as it starts."""
    wait_until(lambda: centre_pixel(env["DISPLAY"]) != (0, 0, 0), START_WAIT, "the desktop drawing its background")


def start_budgie(session, env):
    """budgie-wm, which draws the background from GNOME's picture-uri (in
    dark style too), then the panel that a Budgie session starts next."""
    session.start(["budgie-wm", "--x11", "--replace", "--sm-disable"], env=env, name="budgie-wm")
    wait_until(lambda: window_manager_running(env["DISPLAY"]), START_WAIT, "budgie-wm managing the screen")
    session.start(["budgie-panel", "--replace"], env=env, name="budgie-panel")
    wait_until(lambda: bus_name_owned(env, "org.budgie_desktop.Panel"), START_WAIT, "budgie-panel on the bus")
    wait_for_own_background(env)


def start_flashback(session, env):
    """metacity, then gnome-flashback, whose desktop draws the background."""
    session.start(["metacity", "--replace", "--sm-disable"], env=env, name="metacity")
    wait_until(lambda: window_manager_running(env["DISPLAY"]), START_WAIT, "metacity managing the screen")
    session.start(["gnome-flashback", "--replace"], env=env, name="gnome-flashback")
    wait_until(lambda: desktop_window(env, '("gnome-flashback" "Gnome-flashback")'), START_WAIT,
               "gnome-flashback drawing the desktop")
    wait_for_own_background(env)


def start_lxqt_over_earlier_profile(session, env):
    earlier_lxqt_profile(session, env)
    start_lxqt(session, env)


def check_lxqt_read_back(session, env, image):
    """pcmanfm-qt has saved the image itself, escaped as its settings file
    needs; a desktop started anew (the next session's, the running one
    killed before it could save again) must read it back as the image."""
    wait_until(lambda: "waves-logo" not in pcmanfm_settings(env).get("Wallpaper", "waves-logo"), 10,
               "pcmanfm-qt saving the wallpaper")
    desktop = next(p for p in session.processes if p.args[-2:] == ["--desktop", "--profile=lxqt"])
    os.killpg(desktop.pid, signal.SIGKILL)
    desktop.wait(10)
    tool(env, "xsetroot", "-solid", "black")
    start_lxqt(session, env)


# The table ----------------------------------------------------------------------

@dataclass
class Desktop:
    case: str
    colour: tuple
    start: Callable
    check: Callable
    current_desktop: str
    session_name: str = None
    xorg: bool = False
    extra: dict = field(default_factory=dict)
    # Started after the run, for sessions whose desktop comes up late.
    after: Callable = None
    # The served image's size, where not solid_jpeg's default.
    image_size: tuple = None
    # The name of the working directory, where not the usual one.
    workdir_name: str = None


DESKTOPS = [
    Desktop("GNOME Shell", (200, 40, 40), start_gnome, check_gnome, "GNOME", "gnome"),
    Desktop("Cinnamon", (40, 160, 60), start_cinnamon, check_cinnamon, "X-Cinnamon", "cinnamon", xorg=True),
    Desktop("MATE", (50, 80, 200), start_mate, check_mate, "MATE", "mate"),
    Desktop("XFCE", (220, 180, 30), start_xfce, check_xfce, "XFCE", "xfce"),
    Desktop("XFCE, a fresh session", (30, 190, 190), start_fresh_xfce, check_xfce, "XFCE", "xfce"),
    Desktop("KDE Plasma", (170, 60, 170), start_plasma, check_plasma, "KDE",
            extra={**plasma_session("xsessions", "startplasma-x11"), "QT_QPA_PLATFORM": "xcb"}),
    # feh, xwallpaper and hsetroot are installed: painting the root window,
    # which pcmanfm's desktop covers, does not pass.
    Desktop("LXDE", LXDE_COLOUR, start_lxde, check_lxde, "LXDE", "LXDE", image_size=WIDE_IMAGE),
    # startlxqt adds /usr/share to XDG_CONFIG_DIRS, where LXQt keeps the
    # profile's defaults (WallpaperMode=stretch).
    Desktop("LXQt", (240, 120, 20), start_lxqt, check_lxqt, "LXQt", "lxqt",
            extra={"QT_QPA_PLATFORM": "xcb", "XDG_CONFIG_DIRS": "/etc/xdg:/usr/share"}),
    # Without them the profile says WallpaperMode=none.
    Desktop("LXQt, a profile without the packaged defaults", (120, 200, 40), start_lxqt, check_lxqt, "LXQt",
            "lxqt", extra={"QT_QPA_PLATFORM": "xcb"}),
    # A path that pcmanfm-qt's settings file (QSettings) holds only escaped: a
    # space, a comma (which would make a list), a quote, a byte beyond ASCII.
    Desktop("LXQt, a path its settings file escapes", (140, 210, 170), start_lxqt_over_earlier_profile,
            check_lxqt_read_back, "LXQt", "lxqt", extra={"QT_QPA_PLATFORM": "xcb",
                                                          "XDG_CONFIG_DIRS": "/etc/xdg:/usr/share"},
            workdir_name='work, "dir" \u00e9'),
    Desktop("LXQt, the desktop not started yet", (90, 40, 140), earlier_lxqt_profile, check_lxqt, "LXQt", "lxqt",
            extra={"QT_QPA_PLATFORM": "xcb", "XDG_CONFIG_DIRS": "/etc/xdg:/usr/share"}, after=start_lxqt),
    Desktop("Budgie", (230, 90, 130), start_budgie, check_gnome, "Budgie:GNOME", "budgie-desktop"),
    Desktop("GNOME Flashback", (100, 150, 230), start_flashback, check_gnome, "GNOME-Flashback:GNOME",
            "gnome-flashback-metacity"),
]


@pytest.mark.parametrize("desktop", DESKTOPS, ids=[d.case for d in DESKTOPS])
def test_the_image_shows_on_the_screen(portal, daywall, session, workdir, desktop):
    display = (start_xorg_dummy if desktop.xorg else start_xvfb)(session)
    env = session.environment(display, None, desktop.current_desktop, desktop.session_name, **desktop.extra)
    env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(session, env)
    desktop.start(session, env)
    if desktop.workdir_name:
        workdir = workdir.parent / desktop.workdir_name
        workdir.mkdir()
    image_bytes = serve_colour(portal, desktop.colour, size=desktop.image_size)

    run = run_daywall(daywall, env, workdir)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    image = stored_image(workdir)
    assert image.read_bytes() == image_bytes
    if desktop.after:
        desktop.after(session, env)
    desktop.check(session, env, image)
    wait_for_colour(env["DISPLAY"], desktop.colour)


# Desktops on Wayland ------------------------------------------------------------

@dataclass
class WaylandDesktop:
    case: str
    colour: tuple
    # Starts the compositor, the desktop and the session's buses, adding what
    # the session's programs see to env; returns the screen's centre-pixel reader.
    start: Callable
    check: Callable
    current_desktop: str
    session_name: str
    extra: dict = field(default_factory=dict)


def start_gnome_wayland(session, env):
    centre = start_gnome_shell_wayland(session, env)
    # The screen is black until GNOME Shell draws its own background, which
    # daywall's image must then replace.
    wait_until(lambda: centre() not in (None, (0, 0, 0)), START_WAIT, "GNOME Shell drawing its background")
    return centre


def start_plasma_wayland(session, env):
    """kwin_wayland, then plasmashell. The run starts as soon as the shell
    has its desktops, as the timer's run at log-on may, and not after the
    wallpaper it loads first is drawn."""
    centre = start_kwin_wayland(session, env)
    start_plasma(session, env)
    return centre


WAYLAND_DESKTOPS = [
    WaylandDesktop("GNOME Shell on Wayland", (200, 120, 60), start_gnome_wayland, check_gnome, "GNOME", "gnome"),
    WaylandDesktop("KDE Plasma on Wayland", (60, 200, 150), start_plasma_wayland, check_plasma, "KDE", None,
                   extra={**plasma_session("wayland-sessions", "startplasma-wayland"),
                          "QT_QPA_PLATFORM": "wayland"}),
]


@pytest.mark.parametrize("desktop", WAYLAND_DESKTOPS, ids=[d.case for d in WAYLAND_DESKTOPS])
def test_the_image_shows_on_a_wayland_screen(portal, daywall, session, workdir, desktop):
    env = session.environment(None, None, desktop.current_desktop, desktop.session_name, XDG_SESSION_TYPE="wayland",
                              **desktop.extra)
    centre = desktop.start(session, env)
    image_bytes = serve_colour(portal, desktop.colour)

    run = run_daywall(daywall, env, workdir)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    image = stored_image(workdir)
    assert image.read_bytes() == image_bytes
    desktop.check(session, env, image)
    wait_for_colour(None, desktop.colour, pixel=lambda _: centre())


# pcmanfm's desktop on a wlroots compositor --------------------------------------

# labwc is in Debian 13, not in Debian 12.
NO_LABWC = shutil.which("labwc") is None
# labwc frames an X window of the desktop's type as any other, over the
# screen's top left corner, unless told otherwise: the rule labwc's own
# example gives a desktop's window, for pcmanfm's.
LABWC_DESKTOP_RULE = """<windowRule identifier="pcmanfm" type="desktop" serverDecoration="no">
  <skipTaskbar>yes</skipTaskbar><skipWindowSwitcher>yes</skipWindowSwitcher><fixedPosition>yes</fixedPosition>
  <action name="MoveTo" x="0" y="0"/><action name="ToggleAlwaysOnBottom"/>
</windowRule>"""


def sway_standing_in(session):
    """sway with XWayland, its socket not given to the session's programs,
    named as Raspberry Pi OS's Wayfire session names itself."""
    sway_env = start_sway(session, xwayland=True)
    return {**sway_env, "SWAYSOCK": None, "I3SOCK": None, "XDG_CURRENT_DESKTOP": "LXDE-pi-wayfire"}


def labwc_with_a_desktop_rule(session):
    """Debian's labwc session: the names labwc gives itself."""
    return start_labwc(session, window_rules=LABWC_DESKTOP_RULE)


WLROOTS_COMPOSITORS = [
    pytest.param(sway_standing_in, id="sway, standing in for Wayfire"),
    pytest.param(labwc_with_a_desktop_rule, id="labwc",
                 marks=pytest.mark.skipif(NO_LABWC, reason="labwc is not installed (Debian 12 has none)")),
]


@pytest.mark.parametrize("start_compositor", WLROOTS_COMPOSITORS)
def test_pcmanfm_on_a_wlroots_compositor_shows_the_image(portal, daywall, public_session, start_compositor):
    """pcmanfm's desktop, an X window through XWayland, on a wlroots
    compositor, as sessions of Raspberry Pi OS's style ran it on Wayfire or
    labwc, and as a user of Debian's labwc starts it from labwc's autostart
    file. Debian 13's pcmanfm, a GTK 3 program, would draw no desktop on
    Wayland itself: it is told to use X11, as such a user tells it; the
    session's other programs, daywall among them, are not."""
    session = public_session
    compositor_env = start_compositor(session)
    bus = start_bus(session)
    env = session.environment(bus=bus, SSL_CERT_FILE=str(session.root.parent / "ca.pem"), **compositor_env)
    session.start(["pcmanfm", "--desktop", "--profile", "LXDE"], env={**env, "GDK_BACKEND": "x11"}, name="pcmanfm")
    # XWayland lets in only the user who started the compositor.
    wait_until(lambda: pcmanfm_desktop_shown(env, SWAY_SCREEN_SIZE, session.as_user), START_WAIT,
               "pcmanfm drawing the desktop")
    image = run_as_session_user(daywall, portal, session, env, PI_COLOUR, size=WIDE_IMAGE)
    wait_until(lambda: pcmanfm_profile(env).get("wallpaper") == str(image), 10, "pcmanfm saving the wallpaper")
    wait_for_colour(session, PI_COLOUR, pixel=lambda s: sway_centre_pixel(s, compositor_env))
    wait_for_colour(session, PI_COLOUR, pixel=lambda s: sway_pixel(s, compositor_env, *CORNER))


# A pcmanfm on PATH that leaves a note of each command line before it runs.
PCMANFM_RECORDER = '#!/bin/sh\necho "$@" >> {record}\nexec /usr/bin/pcmanfm "$@"\n'


def pcmanfm_on_path(session, script):
    """A directory holding script as pcmanfm, open to the session's user, for
    the front of PATH."""
    directory = session.root / "bin"
    directory.mkdir()
    directory.chmod(0o755)
    (directory / "pcmanfm").write_text(script)
    (directory / "pcmanfm").chmod(0o755)
    return directory


@pytest.mark.skipif(NO_LABWC, reason="labwc is not installed (Debian 12 has none)")
def test_pcmanfm_that_draws_no_desktop_on_wayland_is_not_asked(portal, daywall, public_session):
    """Debian 13's pcmanfm started in labwc as it is, not told to use X11: a
    GTK 3 program, it talks Wayland, where it draws no desktop (its socket is
    there all the same), and a later pcmanfm asked for a wallpaper there does
    not end. It is not asked: the run goes on to the portal."""
    session = public_session
    labwc_env = start_labwc(session)
    bus = start_bus(session)
    portal_calls = start_portal_stand_in(session, bus)
    record = session.root / "pcmanfm-command-lines"
    record.touch()
    os.chown(record, session.uid, session.uid)
    recorder_dir = pcmanfm_on_path(session, PCMANFM_RECORDER.format(record=record))
    env = session.environment(bus=bus, SSL_CERT_FILE=str(session.root.parent / "ca.pem"), **labwc_env)
    session.start(["pcmanfm", "--desktop", "--profile", "LXDE"], env=env, name="pcmanfm")
    wait_until(lambda: pcmanfm_socket(session, env["DISPLAY"]).is_socket(), START_WAIT, "pcmanfm's socket")

    image = run_as_session_user(daywall, portal, session, {**env, "PATH": f"{recorder_dir}:{env['PATH']}"},
                                PI_COLOUR)
    assert record.read_text() == ""
    assert [call["args"][1] for call in portal_calls()] == [image.as_uri()]
    assert wayland_windows(env) == []
    assert sway_centre_pixel(session, labwc_env) == (0, 0, 0)


# A pcmanfm that draws no desktop --------------------------------------------------

def pcmanfm_socket(session, display):
    """Where a pcmanfm on display keeps the socket later ones hand it their
    command lines through."""
    return session.runtime / ("pcmanfm-socket--" + display.lstrip(":"))


def pcmanfms_of(session):
    """The pcmanfm processes whose environment names the session's runtime
    directory."""
    return [pid for pid in session.runtime_processes()
            if Path(f"/proc/{pid}/comm").read_text().strip() == "pcmanfm"]


def test_a_pcmanfm_that_draws_no_desktop_is_not_asked(portal, daywall, session, workdir):
    """openbox with pcmanfm running as a file manager only: its socket is
    there but it draws no desktop, and asked for a wallpaper it would open an
    error dialog. The root window is painted instead."""
    display = start_xvfb(session)
    session_env = start_openbox(session, display)
    env = session.environment(display, start_bus(session), **session_env)
    session.start(["pcmanfm", "--daemon-mode"], env=env, name="pcmanfm")
    wait_until(lambda: pcmanfm_socket(session, display).is_socket(), START_WAIT, "pcmanfm's socket")
    image_bytes = serve_colour(portal, OPENBOX_COLOUR)

    run = run_daywall(daywall, env, workdir)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert stored_image(workdir).read_bytes() == image_bytes
    wait_for_colour(display, OPENBOX_COLOUR)
    assert '"Error"' not in tool(env, "xwininfo", "-root", "-tree")


# A pcmanfm on PATH that is a script: it starts the real one and waits for it,
# as wrappers that set up an environment first do. The program daywall starts
# and must kill is then the script, and the pcmanfm that would stay is a
# process the script started.
PCMANFM_WRAPPER = '#!/bin/sh\n/usr/bin/pcmanfm "$@"\necho "pcmanfm ended: $?" >&2\n'


def processes_running(path):
    """The processes whose command line names path."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.fsencode(path) in (entry / "cmdline").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


@pytest.mark.parametrize("started", ["pcmanfm itself", "a script that starts pcmanfm"])
def test_a_pcmanfm_that_would_stay_is_killed(portal, daywall, session, workdir, started):
    """pcmanfm's desktop on the screen, but the socket where daywall looks is
    one an earlier pcmanfm left: the pcmanfm that daywall starts takes it over
    and would run on. It is killed in time, with whatever it started, and
    nothing of it is left."""
    display = start_xvfb(session)
    env = session.environment(display, start_bus(session), "LXDE", "LXDE")
    elsewhere = session.root / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    session.start(["pcmanfm", "--desktop", "--profile", "LXDE"], env={**env, "XDG_RUNTIME_DIR": str(elsewhere)},
                  name="pcmanfm")
    wait_until(lambda: pcmanfm_desktop_shown(env), START_WAIT, "pcmanfm drawing the desktop")
    with socket.socket(socket.AF_UNIX) as left:
        left.bind(str(pcmanfm_socket(session, display)))
    serve_colour(portal, LXDE_COLOUR)
    wrapper = session.root / "bin" / "pcmanfm"
    if started != "pcmanfm itself":
        env["PATH"] = f"{pcmanfm_on_path(session, PCMANFM_WRAPPER)}:{env['PATH']}"

    run = run_daywall(daywall, env, workdir, timeout=STAYING_RUN_LIMIT)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert pcmanfms_of(session) == []
    assert processes_running(wrapper) == []
