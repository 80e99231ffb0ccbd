"""Raspberry Pi OS's own desktop: its pcmanfm (built from its sources by
tests/rpi-pcmanfm/build.sh, in RPI_PCMANFM) drawing the desktop on Wayland as
a layer-shell surface, started as Raspberry Pi OS's labwc session starts it:
on headless labwc where it is installed (Debian 13), elsewhere on headless
sway (Debian 12 has no labwc; sway is a wlroots compositor with layer-shell
too, here without a background of its own). daywall is not given sway's
socket, so sway's own way cannot be what paints the screen; where the session
has no DISPLAY, no X window can be what is found. A wallpaper portal on the
session bus says yes to every request: where pcmanfm is not asked, the run
goes on to it. The desktop and the folder windows of Raspberry Pi OS's
pcmanfm are one process: a window open must not keep the desktop from being
asked, nor keep a pcmanfm whose desktop is off from being left alone."""

import os
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from desktop_session import START_WAIT, run_as_session_user, start_bus, start_portal_stand_in
from harness import path_of_uri, wait_until
from pcmanfm import PI_COLOUR, WIDE_IMAGE, desktop_items_path, pcmanfm_profile, pcmanfm_socket
from pixels import SWAY_SCREEN_SIZE, close_to, sway_centre_pixel, sway_pixel, wait_for_colour
from wayland_screen import MINIMIZED, NO_LABWC, start_labwc, start_sway, wayland_windows

PCMANFM = Path(os.path.realpath(os.environ["RPI_PCMANFM"])) / "bin" / "pcmanfm"
# Raspberry Pi OS's labwc session names itself so in both variables, and
# starts `pcmanfm --desktop --profile LXDE-pi`.
SESSION_NAME = "LXDE-pi-labwc"
PROFILE = "LXDE-pi"
# The output of wlroots' headless back end: on Wayland this pcmanfm keeps each
# monitor's desktop settings in a file named after it.
OUTPUT = "HEADLESS-1"
# The colour of the desktop pcmanfm draws until told otherwise, set in the
# profile beforehand: neither labwc's black nor sway's grey, which show where
# there is no desktop.
DESKTOP_COLOUR = (30, 60, 120)
DESKTOP_SETTINGS = "[*]\nwallpaper_mode=color\ndesktop_bg=#%02x%02x%02x\n" % DESKTOP_COLOUR
# pcmanfm opens a dialog within moments of being asked; the case watches the
# screen's windows this long after the run for one.
DIALOG_WATCH = 3
# pcmanfm's folder windows made small, in the top left corner, the desktop
# showing beside them: by a rule of labwc's, by a command to sway.
SMALL_WINDOW = (200, 150)
LABWC_SMALL_WINDOWS = ('<windowRule identifier="pcmanfm" type="normal">'
                       '<action name="ResizeTo" width="%d" height="%d"/><action name="MoveTo" x="0" y="0"/>'
                       '%s</windowRule>')
SWAY_SMALL_WINDOWS = '[app_id="pcmanfm"] floating enable, resize set %d %d, move position 0 0' % SMALL_WINDOW
# Minimized as the task bar's button does it: by labwc's rule as the window
# opens; sway, which has no minimizing, hides it in its scratchpad.
LABWC_MINIMIZE = '<action name="Iconify"/>'
SWAY_MINIMIZE = '[app_id="pcmanfm"] move scratchpad'
# A corner that the image covers and the small windows leave free.
FREE_CORNER = (SWAY_SCREEN_SIZE[0] - 8, SWAY_SCREEN_SIZE[1] - 8)


def start_compositor(session, xwayland, minimized=False):
    """labwc, or sway where there is none; returns the variables the
    compositor gives its programs, with XWayland's DISPLAY only where
    xwayland (labwc always starts XWayland). Folder windows open small, and
    with minimized, minimized."""
    if not NO_LABWC:
        rules = LABWC_SMALL_WINDOWS % (*SMALL_WINDOW, LABWC_MINIMIZE if minimized else "")
        labwc_env = start_labwc(session, window_rules=rules, name=SESSION_NAME)
        return {**labwc_env, "DISPLAY": labwc_env["DISPLAY"] if xwayland else None}
    return start_sway(session, xwayland=xwayland, background=False)


def swaymsg(session, compositor_env, command):
    subprocess.run(session.as_user(["swaymsg", command]), env=session.environment(**compositor_env),
                   capture_output=True, timeout=10, check=True)


def start_session(session, xwayland=False, minimized=False):
    """The compositor, the session bus with the stand-in portal, and what the
    session's programs see: Wayland (and XWayland's DISPLAY where xwayland),
    the session's names, no socket of sway's, Raspberry Pi OS's pcmanfm first
    on PATH (as it is /usr/bin/pcmanfm there), a profile whose desktop has
    DESKTOP_COLOUR; folder windows minimized as they open where minimized.
    Returns the compositor's variables, the session's, and the
    portal's calls."""
    compositor_env = start_compositor(session, xwayland, minimized)
    bus = start_bus(session)
    portal_calls = start_portal_stand_in(session, bus)
    env = session.environment(bus=bus, desktop=SESSION_NAME, session=SESSION_NAME, GDK_BACKEND="wayland",
                              PATH=f"{PCMANFM.parent}:/usr/bin:/bin",
                              SSL_CERT_FILE=str(session.root.parent / "ca.pem"),
                              **{**compositor_env, "SWAYSOCK": None, "I3SOCK": None})
    settings = desktop_items_path(env, PROFILE, OUTPUT)
    settings.parent.mkdir(parents=True)
    settings.write_text(DESKTOP_SETTINGS)
    if session.uid is not None:
        for path in (settings.parent.parent, settings.parent, settings):
            os.chown(path, session.uid, session.uid)
    return compositor_env, env, portal_calls


def pcmanfm(session, env, *args):
    """A later pcmanfm, which hands its command line to the running one."""
    return subprocess.run(session.as_user([str(PCMANFM), *args]), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=15).returncode


def start_desktop(session, env, compositor_env):
    process = session.start([str(PCMANFM), "--desktop", "--profile", PROFILE], env=env, name="pcmanfm")
    socket_path = pcmanfm_socket(session.runtime, env.get("DISPLAY"))
    wait_until(socket_path.is_socket, START_WAIT, "pcmanfm's socket")
    wait_until(lambda: sway_centre_pixel(session, compositor_env) == DESKTOP_COLOUR, START_WAIT,
               "pcmanfm drawing the desktop")
    return process


def watch_for_no_new_window(env, before):
    """pcmanfm's dialogs are windows of the screen (its desktop, a layer-shell
    surface, is none)."""
    deadline = time.monotonic() + DIALOG_WATCH
    while time.monotonic() < deadline:
        assert wayland_windows(env) == before
        time.sleep(0.2)


def desktop_settings(env):
    return pcmanfm_profile(env, PROFILE, OUTPUT)


def open_folder_window(session, env, compositor_env, minimized, folder=None):
    """A folder window of the desktop's own pcmanfm, on the home folder (or
    folder): small, the desktop showing beside it, or minimized."""
    assert pcmanfm(session, env, str(folder or session.home)) == 0
    wait_until(lambda: any(app_id == "pcmanfm" for app_id, _ in wayland_windows(env)), START_WAIT,
               "pcmanfm's folder window")
    if minimized and not NO_LABWC:
        wait_until(lambda: [MINIMIZED in states for app_id, _, states in wayland_windows(env, states=True)
                            if app_id == "pcmanfm"] == [True], START_WAIT, "the folder window minimized")

    def desktop_beside_the_window():
        # labwc's rule did it as the window opened. sway lets GTK size a
        # floating window anew after it was made small: it is told again
        # until it stays so.
        if NO_LABWC:
            swaymsg(session, compositor_env, SWAY_MINIMIZE if minimized else SWAY_SMALL_WINDOWS)
        return sway_pixel(session, compositor_env, *FREE_CORNER) == DESKTOP_COLOUR

    wait_until(desktop_beside_the_window, START_WAIT, "the desktop beside the window")


@dataclass
class Drawing:
    case: str
    # labwc on Raspberry Pi OS starts XWayland and gives its programs DISPLAY
    # too.
    xwayland: bool
    # A folder window of the same pcmanfm open (None: none), minimized or not.
    window: str | None


DRAWING = [
    Drawing("Wayland only", False, None),
    Drawing("with XWayland's DISPLAY", True, None),
    Drawing("a folder window open", False, "shown"),
    Drawing("a folder window open, minimized", False, "minimized"),
]


@pytest.mark.parametrize("row", DRAWING, ids=[r.case for r in DRAWING])
def test_raspberry_pi_os_desktop_shows_the_image(portal, daywall, public_session, row):
    session = public_session
    minimized = row.window == "minimized"
    compositor_env, env, portal_calls = start_session(session, row.xwayland, minimized)
    start_desktop(session, env, compositor_env)
    if row.window:
        open_folder_window(session, env, compositor_env, minimized)
    before = wayland_windows(env)

    image = run_as_session_user(daywall, portal, session, env, PI_COLOUR, size=WIDE_IMAGE)
    settings = wait_until(lambda: desktop_settings(env).get("wallpaper") == str(image) and desktop_settings(env),
                          10, "pcmanfm saving the wallpaper")
    assert settings.get("wallpaper_mode") == "crop"
    # The image covers the screen, cut at its sides.
    wait_for_colour(session, PI_COLOUR, pixel=lambda s: sway_centre_pixel(s, compositor_env))
    wait_for_colour(session, PI_COLOUR, pixel=lambda s: sway_pixel(s, compositor_env, *FREE_CORNER))
    assert portal_calls() == []
    assert wayland_windows(env) == before


# A pcmanfm that draws no desktop ------------------------------------------------

def start_daemon(session, env, compositor_env):
    """pcmanfm as a file manager only, waiting for folder windows."""
    session.start([str(PCMANFM), "--daemon-mode"], env=env, name="pcmanfm")
    socket_path = pcmanfm_socket(session.runtime, env.get("DISPLAY"))
    wait_until(socket_path.is_socket, START_WAIT, "pcmanfm's socket")


def start_desktop_then_turn_it_off(session, env, compositor_env):
    """The desktop, then `pcmanfm --desktop-off`: the desktop was all that
    kept that pcmanfm running, and it ends, its socket with it."""
    process = start_desktop(session, env, compositor_env)
    assert pcmanfm(session, env, "--desktop-off") == 0
    socket_path = pcmanfm_socket(session.runtime, env.get("DISPLAY"))
    wait_until(lambda: process.poll() is not None and not socket_path.exists(), START_WAIT,
               "pcmanfm ending with its desktop")


def start_desktop_then_turn_it_off_with_a_window_open(session, env, compositor_env, folder=None):
    """The desktop, a folder window of that pcmanfm (made small, the desktop
    showing beside it) on the home folder or folder, then `pcmanfm
    --desktop-off`: the window keeps that pcmanfm running, --desktop still in
    its command line, and the screen shows the compositor's own colour where
    the desktop was."""
    process = start_desktop(session, env, compositor_env)
    open_folder_window(session, env, compositor_env, minimized=False, folder=folder)
    assert pcmanfm(session, env, "--desktop-off") == 0
    wait_until(lambda: sway_centre_pixel(session, compositor_env) not in (None, DESKTOP_COLOUR), START_WAIT,
               "the desktop going")
    assert process.poll() is None and pcmanfm_socket(session.runtime, env.get("DISPLAY")).is_socket()


def start_desktop_then_turn_it_off_with_the_desktop_folder_open(session, env, compositor_env):
    """As above, the window on the desktop folder, which the desktop watched
    and the window goes on watching."""
    start_desktop_then_turn_it_off_with_a_window_open(session, env, compositor_env, folder=session.home / "Desktop")


@dataclass
class NoDesktop:
    case: str
    start: Callable
    # Whether a pcmanfm still runs, which would open a dialog were it asked.
    runs: bool


NO_DESKTOP = [
    NoDesktop("daemon mode", start_daemon, True),
    NoDesktop("the desktop turned off", start_desktop_then_turn_it_off, False),
    NoDesktop("the desktop turned off, a window open", start_desktop_then_turn_it_off_with_a_window_open, True),
    NoDesktop("the desktop turned off, the desktop folder open in a window",
              start_desktop_then_turn_it_off_with_the_desktop_folder_open, True),
]


@pytest.mark.parametrize("row", NO_DESKTOP, ids=[r.case for r in NO_DESKTOP])
def test_a_pcmanfm_that_draws_no_desktop_is_not_asked(portal, daywall, public_session, row):
    session = public_session
    compositor_env, env, portal_calls = start_session(session)
    row.start(session, env, compositor_env)
    before = wayland_windows(env)

    image = run_as_session_user(daywall, portal, session, env, PI_COLOUR)
    watch_for_no_new_window(env, before)
    # The run went on to the next way.
    assert [path_of_uri(call["args"][1]) for call in portal_calls()] == [os.path.realpath(image)]
    assert not close_to(sway_centre_pixel(session, compositor_env), PI_COLOUR)
    if row.runs:
        # Asked for a wallpaper, that pcmanfm opens its error dialog, which
        # the watch above would have seen.
        pcmanfm(session, env, f"--set-wallpaper={image}")
        wait_until(lambda: len(wayland_windows(env)) > len(before), START_WAIT, "pcmanfm's error dialog")
