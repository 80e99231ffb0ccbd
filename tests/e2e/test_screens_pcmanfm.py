"""pcmanfm's desktop on a real screen, outside LXDE's own session (whose row
is in test_screens.py; both files are the screens suite): on a wlroots
compositor through XWayland, as Raspberry Pi OS's sessions and users of
Debian's labwc run it, and the pcmanfms that must not be asked (drawing no
desktop) or must not be left running (taking over an earlier one's socket)."""

import os
import socket
from pathlib import Path

import pytest

from desktop_session import START_WAIT, run_as_session_user, run_daywall, start_bus, start_portal_stand_in
from desktop_tools import tool
from harness import check_first_run, file_uri, first_run_entries, stored_image, wait_until
from pcmanfm import (CORNER, LXDE_COLOUR, PI_COLOUR, WIDE_IMAGE, pcmanfm_desktop_shown, pcmanfm_profile,
                     pcmanfm_socket)
from pixels import SWAY_SCREEN_SIZE, serve_colour, sway_centre_pixel, sway_pixel, wait_for_colour
from wayland_screen import NO_LABWC, start_labwc, start_sway, wayland_windows
from x_screen import start_openbox, start_xvfb

OPENBOX_COLOUR = (250, 200, 200)
# Far beyond the few seconds daywall waits for a pcmanfm.
STAYING_RUN_LIMIT = 20


# pcmanfm's desktop on a wlroots compositor --------------------------------------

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
    wait_until(lambda: pcmanfm_socket(session.runtime, env["DISPLAY"]).is_socket(), START_WAIT, "pcmanfm's socket")

    image = run_as_session_user(daywall, portal, session, {**env, "PATH": f"{recorder_dir}:{env['PATH']}"},
                                PI_COLOUR)
    assert record.read_text() == ""
    assert [call["args"][1] for call in portal_calls()] == [file_uri(image)]
    assert wayland_windows(env) == []
    assert sway_centre_pixel(session, labwc_env) == (0, 0, 0)


# A pcmanfm that draws no desktop --------------------------------------------------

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
    wait_until(lambda: pcmanfm_socket(session.runtime, display).is_socket(), START_WAIT, "pcmanfm's socket")
    image_bytes = serve_colour(portal, OPENBOX_COLOUR)

    check_first_run(run_daywall(daywall, env, workdir), workdir, image_bytes)
    wait_for_colour(display, OPENBOX_COLOUR)
    assert '"Error"' not in tool(env, "xwininfo", "-root", "-tree")


# A pcmanfm on PATH that is a script: it starts the real one and waits for it,
# as wrappers that set up an environment first do. The program daywall starts
# and must kill is then the script, and the pcmanfm that would stay is a
# process the script started. It leaves a note of its command line as
# PCMANFM_RECORDER does, which execs: the program daywall starts is then
# pcmanfm itself.
PCMANFM_WRAPPER = '#!/bin/sh\necho "$@" >> {record}\n/usr/bin/pcmanfm "$@"\necho "pcmanfm ended: $?" >&2\n'
STARTED = {"pcmanfm itself": PCMANFM_RECORDER, "a script that starts pcmanfm": PCMANFM_WRAPPER}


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


@pytest.mark.parametrize("started", list(STARTED))
def test_a_pcmanfm_that_would_stay_is_killed(portal, daywall, session, workdir, started):
    """pcmanfm's desktop on the screen, but the socket where daywall looks is
    one an earlier pcmanfm left: the pcmanfm that daywall starts, asked for
    the wallpaper, takes it over and would run on. It is killed in time,
    with whatever it started, and nothing of it is left."""
    display = start_xvfb(session)
    env = session.environment(display, start_bus(session), "LXDE", "LXDE")
    elsewhere = session.root / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    session.start(["pcmanfm", "--desktop", "--profile", "LXDE"], env={**env, "XDG_RUNTIME_DIR": str(elsewhere)},
                  name="pcmanfm")
    wait_until(lambda: pcmanfm_desktop_shown(env), START_WAIT, "pcmanfm drawing the desktop")
    with socket.socket(socket.AF_UNIX) as left:
        left.bind(str(pcmanfm_socket(session.runtime, display)))
    serve_colour(portal, LXDE_COLOUR)
    record = session.root / "pcmanfm-command-lines"
    record.touch()
    wrapper = pcmanfm_on_path(session, STARTED[started].format(record=record)) / "pcmanfm"
    env["PATH"] = f"{wrapper.parent}:{env['PATH']}"

    run = run_daywall(daywall, env, workdir, timeout=STAYING_RUN_LIMIT)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert record.read_text().splitlines() == [f"--set-wallpaper={stored_image(workdir)} --wallpaper-mode=crop"]
    assert pcmanfms_of(session) == []
    assert processes_running(wrapper) == []
