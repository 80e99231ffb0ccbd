"""The wallpaper on a real screen: each row starts a real desktop headless
(desktop_session.py, x_screen.py, wayland_screen.py), runs the built daywall
as the session's timer would, and checks what the user sees: the run's log,
the stored image, the desktop's own setting read back by the desktop's own
tool, and the colour at the centre of the screen (pixels.py). pcmanfm's
desktop outside LXDE's session is in test_screens_pcmanfm.py."""

import os
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

from desktop_session import START_WAIT, end_group, run_daywall, start_bus
from desktop_tools import dconf_read, read_ini, tool
from harness import check_first_run, file_uri, wait_until
from pcmanfm import CORNER, LXDE_COLOUR, WIDE_IMAGE, pcmanfm_desktop_shown, pcmanfm_profile
from pixels import SCREEN_SIZE, centre_pixel, serve_colour, solid_jpeg, wait_for_colour
from wayland_screen import start_gnome_shell_wayland, start_kwin_wayland
from x_screen import start_xorg_dummy, start_xvfb, window_manager_running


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
    # dconf prints a text value quoted, as repr does a URI.
    uri = repr(file_uri(image))
    assert dconf_read(env, "/org/gnome/desktop/background/picture-uri") == uri
    assert dconf_read(env, "/org/gnome/desktop/background/picture-uri-dark") == uri


# Placements ---------------------------------------------------------------------

@dataclass
class Placement:
    """Where a desktop keeps how its picture is placed, read and written with
    the desktop's own tool: a GSettings key in dconf, or XFCE's image-style."""
    read: Callable
    write: Callable


def gsettings_placement(schema_path):
    key = f"{schema_path}/picture-options"
    # dconf takes and prints a text value quoted.
    return Placement(read=lambda env: dconf_read(env, key).strip("'"),
                     write=lambda env, value: tool(env, "dconf", "write", key, f"'{value}'"))


GNOME_PLACEMENT = gsettings_placement("/org/gnome/desktop/background")
CINNAMON_PLACEMENT = gsettings_placement("/org/cinnamon/desktop/background")
MATE_PLACEMENT = gsettings_placement("/org/mate/desktop/background")
# A plain colour ("none"), and what the desktops' settings place a picked
# picture as; "centered" stands for every placement that shows a picture.
SHOWS_NONE = ("none", "zoom")
CENTERED = ("centered", "centered")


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


XFCE_STYLE = "/backdrop/screen0/monitorscreen/workspace0/image-style"
XFCE_PLACEMENT = Placement(read=lambda env: xfconf(env, "-p", XFCE_STYLE),
                           write=lambda env, value: xfconf(env, "-p", XFCE_STYLE, "-n", "-t", "int", "-s", value))
# Styles None and Zoomed; Centered stands for every style that shows a picture.
XFCE_SHOWS_NONE = ("0", "5")
XFCE_CENTERED = ("1", "1")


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

def start_lxde(session, env):
    """LXDE as its session file starts it: lxsession runs openbox, lxpanel and
    pcmanfm --desktop --profile LXDE, which draws its own wallpaper."""
    session.start(["lxsession", "-s", "LXDE", "-e", "LXDE"], env=env, name="lxsession")
    wait_until(lambda: pcmanfm_desktop_shown(env), START_WAIT, "pcmanfm drawing the desktop")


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
    # pcmanfm-qt 2.1 (Debian 13) now and then hangs as it starts on a loaded
    # machine, before it draws anything: its main thread waits for ever on a
    # lock, its job threads too, whatever the settings (seen with daywall not
    # yet run). Such a desktop is ended and started again, as a user would log
    # in again; what each case checks after it is unchanged.
    for attempt in (1, 2, 3):
        desktop = session.start(["pcmanfm-qt", "--desktop", "--profile=lxqt"], env=env, name="pcmanfm-qt")
        try:
            wait_until(lambda: desktop_window(env, '("pcmanfm-qt" "pcmanfm-qt")'), START_WAIT,
                       "pcmanfm-qt drawing the desktop")
            return
        except pytest.fail.Exception:
            if attempt == 3:
                raise
            end_group(desktop)


def earlier_lxqt_profile(session, env):
    """The settings an earlier session left, its desktop not running yet."""
    path = Path(env["XDG_CONFIG_HOME"]) / "pcmanfm-qt" / "lxqt" / "settings.conf"
    path.parent.mkdir(parents=True)
    path.write_text("[Desktop]\nBgColor=#000000\nWallpaper=/usr/share/lxqt/wallpapers/waves-logo.png\n"
                    "WallpaperMode=stretch\n")


def check_lxqt(session, env, image):
    settings = wait_until(lambda: pcmanfm_settings(env).get("Wallpaper") == str(image) and pcmanfm_settings(env),
                          START_WAIT, "pcmanfm-qt saving the wallpaper")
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
    wait_until(lambda: "waves-logo" not in pcmanfm_settings(env).get("Wallpaper", "waves-logo"), START_WAIT,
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
    # How the picture is placed: the first (what the user chose, what it must
    # say after the run) set before the desktop starts; each next one set
    # while it runs, then a run with an image of another colour.
    placement: Placement = None
    placements: list = field(default_factory=list)


DESKTOPS = [
    Desktop("GNOME Shell, set to a plain colour", (200, 40, 40), start_gnome, check_gnome, "GNOME", "gnome",
            placement=GNOME_PLACEMENT, placements=[SHOWS_NONE]),
    Desktop("Cinnamon, set to a plain colour, then centred", (40, 160, 60), start_cinnamon, check_cinnamon,
            "X-Cinnamon", "cinnamon", xorg=True, placement=CINNAMON_PLACEMENT, placements=[SHOWS_NONE, CENTERED]),
    # MATE's placements hold no "none" (its plain colour is an empty picture).
    Desktop("MATE, centred", (50, 80, 200), start_mate, check_mate, "MATE", "mate", placement=MATE_PLACEMENT,
            placements=[CENTERED]),
    Desktop("XFCE, set to style None, then Centered", (220, 180, 30), start_xfce, check_xfce, "XFCE", "xfce",
            placement=XFCE_PLACEMENT, placements=[XFCE_SHOWS_NONE, XFCE_CENTERED]),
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
    Desktop("Budgie, centred", (230, 90, 130), start_budgie, check_gnome, "Budgie:GNOME", "budgie-desktop",
            placement=GNOME_PLACEMENT, placements=[CENTERED]),
    Desktop("GNOME Flashback, set to a plain colour", (100, 150, 230), start_flashback, check_gnome,
            "GNOME-Flashback:GNOME", "gnome-flashback-metacity", placement=GNOME_PLACEMENT, placements=[SHOWS_NONE]),
]


def other_colour(colour):
    return tuple(255 - c for c in colour)


def choose_first_placement(desktop, env):
    """What the user chose before the desktop starts, where the row names one."""
    if desktop.placements:
        desktop.placement.write(env, desktop.placements[0][0])


def check_placements(portal, daywall, env, workdir, desktop, screen_shows):
    """After the first run: its placement, then each next one set while the
    desktop runs and a run (in a working directory of its own) whose image
    of another colour must show."""
    if not desktop.placements:
        return
    assert desktop.placement.read(env) == desktop.placements[0][1]
    for index, (chosen, after) in enumerate(desktop.placements[1:]):
        desktop.placement.write(env, chosen)
        colour = other_colour(desktop.colour)
        image_bytes = serve_colour(portal, colour)
        directory = workdir.parent / f"placement {index}"
        directory.mkdir()
        check_first_run(run_daywall(daywall, env, directory), directory, image_bytes)
        assert desktop.placement.read(env) == after
        screen_shows(colour)


@pytest.mark.parametrize("desktop", DESKTOPS, ids=[d.case for d in DESKTOPS])
def test_the_image_shows_on_the_screen(portal, daywall, session, workdir, desktop):
    display = (start_xorg_dummy if desktop.xorg else start_xvfb)(session)
    env = session.environment(display, None, desktop.current_desktop, desktop.session_name, **desktop.extra)
    env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(session, env)
    choose_first_placement(desktop, env)
    desktop.start(session, env)
    if desktop.workdir_name:
        workdir = workdir.parent / desktop.workdir_name
        workdir.mkdir()
    image_bytes = serve_colour(portal, desktop.colour, size=desktop.image_size)

    image = check_first_run(run_daywall(daywall, env, workdir), workdir, image_bytes)
    if desktop.after:
        desktop.after(session, env)
    desktop.check(session, env, image)
    wait_for_colour(env["DISPLAY"], desktop.colour)
    check_placements(portal, daywall, env, workdir, desktop,
                     lambda colour: wait_for_colour(env["DISPLAY"], colour))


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
    placement: Placement = None
    placements: list = field(default_factory=list)


def start_gnome_wayland(session, env, prepare):
    centre = start_gnome_shell_wayland(session, env, prepare)
    # The screen is black until GNOME Shell draws its own background, which
    # daywall's image must then replace.
    wait_until(lambda: centre() not in (None, (0, 0, 0)), START_WAIT, "GNOME Shell drawing its background")
    return centre


def start_plasma_wayland(session, env, prepare):
    """kwin_wayland, then plasmashell. The run starts as soon as the shell
    has its desktops, as the timer's run at log-on may, and not after the
    wallpaper it loads first is drawn."""
    centre = start_kwin_wayland(session, env)
    prepare(env)
    start_plasma(session, env)
    return centre


WAYLAND_DESKTOPS = [
    WaylandDesktop("GNOME Shell on Wayland, set to a plain colour", (200, 120, 60), start_gnome_wayland, check_gnome,
                   "GNOME", "gnome", placement=GNOME_PLACEMENT, placements=[SHOWS_NONE]),
    WaylandDesktop("KDE Plasma on Wayland", (60, 200, 150), start_plasma_wayland, check_plasma, "KDE", None,
                   extra={**plasma_session("wayland-sessions", "startplasma-wayland"),
                          "QT_QPA_PLATFORM": "wayland"}),
]


@pytest.mark.parametrize("desktop", WAYLAND_DESKTOPS, ids=[d.case for d in WAYLAND_DESKTOPS])
def test_the_image_shows_on_a_wayland_screen(portal, daywall, session, workdir, desktop):
    env = session.environment(None, None, desktop.current_desktop, desktop.session_name, XDG_SESSION_TYPE="wayland",
                              **desktop.extra)
    # Once the session bus is there, before the desktop starts.
    centre = desktop.start(session, env, lambda env: choose_first_placement(desktop, env))
    image_bytes = serve_colour(portal, desktop.colour)

    image = check_first_run(run_daywall(daywall, env, workdir), workdir, image_bytes)
    desktop.check(session, env, image)
    wait_for_colour(None, desktop.colour, pixel=lambda _: centre())
    check_placements(portal, daywall, env, workdir, desktop,
                     lambda colour: wait_for_colour(None, colour, pixel=lambda _: centre()))
