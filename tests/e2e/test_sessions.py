"""The wallpaper in sessions without a desktop service, shown on their screens
after a whole run of the built program: sway, headless, set through its IPC
socket, and openbox and i3 on Xvfb, whose root window feh, xwallpaper or
hsetroot paints. Each session also has a bus where a wallpaper portal says yes
to every request, as GNOME's back end does on any desktop: the session's own
way must come first, and the portal only where that cannot work."""

import os
import shutil
import socket
import struct
import threading
import time

import pytest

from desktop_session import NOBODY, start_bus, start_portal_stand_in
from harness import check_first_run, path_of_uri
from pixels import SCREEN_WAIT, centre_pixel, close_to, serve_colour, sway_centre_pixel, wait_for_colour
from wayland_screen import start_sway
from x_screen import start_i3, start_openbox, start_xvfb

# Names the page may give: were one read by a shell, sway's included, its
# commands would leave files named pwned* in that shell's working directory.
# Any ';', '&' or '|' outside quotes makes sway's expansion refuse the whole
# path, so command substitution alone gets a name of its own.
SUBSTITUTION_NAME = "OHR.$(touch pwned1) `touch pwned2` %h.jpg"
ODD_NAME = "OHR.$(touch pwned1) `touch pwned2`;touch pwned3, & touch pwned4 | \"q\" 'a' %h ${HOME} $mod ~ *.jpg"
PLAIN_NAME = "OHR.Picture_UHD.jpg"


def files_of_commands(*directories):
    return [str(p) for directory in directories for p in directory.rglob("pwned*")]


def daywall_run(daywall, portal, env, cwd, name, colour, user=None, timeout=SCREEN_WAIT):
    """Serves an image of colour under name, runs daywall; checks what every
    run must show and returns the stored image's path."""
    image_bytes = serve_colour(portal, colour, ("th?id=" + name).encode())
    run = daywall(env=env, cwd=cwd, user=user, timeout=timeout)
    return check_first_run(run, cwd, image_bytes, name, "/th?id=" + name)


# sway ----------------------------------------------------------------------------

SWAY_ROWS = [
    # (case, working directory, image name, colour)
    ("a plain name", "work", PLAIN_NAME, (200, 40, 40)),
    ("a name with command substitution", "work", SUBSTITUTION_NAME, (60, 60, 220)),
    # A working directory with a backslash before a $variable of sway's
    # configuration, a space and a quote.
    ("a name with shell metacharacters", "work \\$mod 'dir", ODD_NAME, (40, 160, 60)),
]


@pytest.mark.parametrize("case, directory, name, colour", SWAY_ROWS, ids=[r[0] for r in SWAY_ROWS])
def test_sway_shows_the_image(portal, daywall, public_session, case, directory, name, colour):
    session = public_session
    sway_env = start_sway(session)
    bus = start_bus(session)
    portal_calls = start_portal_stand_in(session, bus)
    work = session.root / directory
    work.mkdir()
    os.chown(work, NOBODY, NOBODY)
    env = session.environment(bus=bus, SSL_CERT_FILE=str(session.root.parent / "ca.pem"), **sway_env)

    daywall_run(daywall, portal, env, work, name, colour, user=NOBODY)
    # sway has expanded the path by the time it answers, which daywall waits for.
    assert files_of_commands(session.root) == []
    wait_for_colour(session, colour, pixel=lambda s: sway_centre_pixel(s, sway_env))
    assert portal_calls() == []


# Bare X11 window managers --------------------------------------------------------

WINDOW_MANAGERS = {"openbox": start_openbox, "i3": start_i3}
X11_ROWS = [
    # (window manager, the one tool installed, or None, colour)
    ("openbox", "feh", (50, 80, 200)),
    ("openbox", "xwallpaper", (220, 180, 30)),
    ("openbox", "hsetroot", (30, 190, 190)),
    ("openbox", None, (170, 60, 170)),
    ("i3", "feh", (240, 120, 20)),
    ("i3", "xwallpaper", (120, 200, 80)),
    ("i3", "hsetroot", (90, 40, 140)),
    ("i3", None, (250, 200, 200)),
]


@pytest.mark.parametrize("window_manager, tool, colour", X11_ROWS,
                         ids=[f"{r[0]}, {r[1] or 'no tool'}" for r in X11_ROWS])
def test_a_bare_window_manager_shows_the_image(portal, daywall, session, workdir, tmp_path, window_manager, tool,
                                               colour):
    display = start_xvfb(session)
    session_env = WINDOW_MANAGERS[window_manager](session, display)
    bus = start_bus(session)
    portal_calls = start_portal_stand_in(session, bus)
    # The tools daywall can find: the one of the row, or none.
    tools = tmp_path / "bin"
    tools.mkdir()
    if tool:
        (tools / tool).symlink_to(shutil.which(tool, path="/usr/bin:/bin"))
    before = centre_pixel(display)
    env = session.environment(display, bus, PATH=str(tools), **session_env)

    image = daywall_run(daywall, portal, env, workdir, ODD_NAME, colour)
    assert files_of_commands(workdir, session.root) == []
    if tool:
        wait_for_colour(display, colour)
        assert portal_calls() == []
    else:
        assert not close_to(before, colour)
        assert centre_pixel(display) == before
        assert [path_of_uri(call["args"][1]) for call in portal_calls()] == [os.path.realpath(image)]


# A sway socket that does not answer as sway does ----------------------------------

# Far beyond the few seconds that sway's socket and the portal may hold up a run.
UNANSWERED_RUN_LIMIT = 20


def reply(payload):
    return b"i3-ipc" + struct.pack("=II", len(payload), 0) + payload


def trickle(connection):
    """A true reply, one byte a second: each read waits briefly, the whole
    reply longer than the run may take."""
    for byte in reply(b'[{"success":true}]'):
        connection.sendall(bytes([byte]))
        time.sleep(1)


PEERS = [
    # (case, what the peer does once connected, or None: it never accepts)
    ("it never accepts", None),
    ("it never answers", lambda connection: time.sleep(UNANSWERED_RUN_LIMIT)),
    ("it closes at once", lambda connection: None),
    ("it answers a byte at a time", trickle),
    ("it refuses the command",
     lambda connection: connection.sendall(reply(b'[{"success":false,"parse_error":true,"error":"Unknown"}]'))),
    ("it announces a reply of 4 GiB", lambda connection: connection.sendall(b"i3-ipc" + struct.pack("=II", 2**32 - 1, 0))),
    ("its reply is not JSON", lambda connection: connection.sendall(reply(b"[{success"))),
    ("it is not there", "missing"),
]


@pytest.fixture
def sway_peer(tmp_path):
    """A socket where SWAYSOCK points, whose peer reads the request and then
    behaves as told."""
    path = tmp_path / "sway-ipc.sock"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.listen(4)
    threads = []

    def serve(behaviour):
        if behaviour == "missing":
            listener.close()
            path.unlink()
            return
        if behaviour is None:
            return

        def run():
            connection, _ = listener.accept()
            with connection:
                connection.recv(4096)
                try:
                    behaviour(connection)
                except OSError:
                    pass

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        threads.append(thread)

    yield path, serve
    listener.close()


@pytest.mark.parametrize("case, behaviour", PEERS, ids=[p[0] for p in PEERS])
def test_a_sway_socket_that_misbehaves_holds_the_run_up_only_briefly(portal, daywall, session, workdir, sway_peer,
                                                                     case, behaviour):
    path, serve = sway_peer
    serve(behaviour)
    bus = start_bus(session)
    portal_calls = start_portal_stand_in(session, bus)
    env = session.environment(bus=bus, SWAYSOCK=str(path), I3SOCK=str(path), WAYLAND_DISPLAY="wayland-1")

    image = daywall_run(daywall, portal, env, workdir, PLAIN_NAME, (0, 0, 0), timeout=UNANSWERED_RUN_LIMIT)
    # Where sway is not reached or does not agree, the portal is asked next.
    assert [path_of_uri(call["args"][1]) for call in portal_calls()] == [os.path.realpath(image)]
