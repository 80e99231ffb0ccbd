"""Wayland compositors started headless in a session (desktop_session.py),
and what a task bar of theirs would see. wlroots' (sway, labwc) draw with
their pixman renderer on one output of SWAY_SCREEN_SIZE, read back through
grim (pixels.py); the desktops that are their own compositor are read back
through the desktop's own screenshot service (GNOME Shell, with a virtual
monitor) or the X server that shows the compositor's output in a window
(kwin_wayland, for Plasma).

  start_sway(session, xwayland=False, background=True)  headless sway (with XWayland, without a background of
                        its own, where asked); returns the variables its programs see
  start_labwc(session, window_rules="", name=None)  headless labwc, with XWayland; the same
  NO_LABWC              labwc is not installed (Debian 12 has none)
  wayland_windows(env)  the windows a task bar of the Wayland display in env lists, as (app_id, title)
  start_gnome_shell_wayland(session, env, prepare)  GNOME Shell and its buses; returns the centre pixel's reader
  start_kwin_wayland(session, env)         kwin_wayland and the session bus, for plasmashell; the same

Each reader gives the (r, g, b) at the centre of the screen, or None while
GNOME Shell cannot take a screenshot yet. wayland_windows speaks the few
messages of Wayland's wire protocol it needs itself, with no Wayland library.
"""

import os
import shutil
import socket
import struct
import time
from pathlib import Path

import pytest
from gi.repository import Gio, GLib

from desktop_session import START_WAIT, start_bus
from harness import wait_until
from pixels import SCREEN_SIZE, centre_pixel, pixel_of, sway_centre_pixel
from x_screen import start_xvfb

WAYLAND_SOCKET = "wayland-0"
# labwc is in Debian 13, not in Debian 12.
NO_LABWC = shutil.which("labwc") is None


# sway and labwc ------------------------------------------------------------------

# A black background until daywall's command.
SWAY_BACKGROUND = "output * bg #000000 solid_color\n"
# No bar, no XWayland; the variable that Debian's default configuration sets,
# so that a path naming it shows whether sway replaces it.
SWAY_CONFIG = """set $mod Mod4
xwayland disable
""" + SWAY_BACKGROUND
# The same with XWayland started at once, and a command that leaves the
# display number it got where the test finds it.
SWAY_XWAYLAND_CONFIG = """set $mod Mod4
xwayland force
""" + SWAY_BACKGROUND + """exec sh -c 'echo "$DISPLAY" > {display_file}'
"""


def sway_answers(path):
    """Whether sway's IPC socket answers GET_VERSION (type 7)."""
    try:
        with socket.socket(socket.AF_UNIX) as client:
            client.settimeout(2)
            client.connect(str(path))
            client.sendall(b"i3-ipc" + struct.pack("=II", 0, 7))
            return client.recv(14).startswith(b"i3-ipc")
    except OSError:
        return False


def start_sway(session, xwayland=False, background=True):
    """sway on wlroots' headless back end, drawn by its pixman renderer;
    returns the variables a sway session gives its programs (with XWayland's
    DISPLAY where xwayland). Without background, sway draws none of its own."""
    config = session.root / "sway.conf"
    display_file = session.root / "xwayland-display"
    text = SWAY_XWAYLAND_CONFIG.format(display_file=display_file) if xwayland else SWAY_CONFIG
    if not background:
        # For a desktop that draws its own as a layer-shell surface: sway 1.7
        # keeps swaybg's surface, started first, over it. The screen shows
        # sway's clear colour until the desktop draws.
        text = text.replace(SWAY_BACKGROUND, "")
    config.write_text(text)
    config.chmod(0o644)
    if xwayland:
        display_file.touch()
        if session.uid is not None:
            os.chown(display_file, session.uid, session.uid)
    env = session.environment(WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                              XDG_SESSION_TYPE="wayland")
    session.start(["sway", "-c", str(config)], env=env)

    def sockets():
        ipc = sorted(session.runtime.glob("sway-ipc.*.sock"))
        wayland = [p for p in session.runtime.glob("wayland-*") if not p.name.endswith(".lock")]
        return (ipc[0], wayland[0]) if ipc and wayland and sway_answers(ipc[0]) else None

    ipc, wayland = wait_until(sockets, START_WAIT, "sway's sockets")
    # sway sets I3SOCK too, and no XDG_CURRENT_DESKTOP.
    sway_env = {"SWAYSOCK": str(ipc), "I3SOCK": str(ipc), "WAYLAND_DISPLAY": wayland.name,
                "XDG_RUNTIME_DIR": str(session.runtime), "XDG_SESSION_TYPE": "wayland"}
    if xwayland:
        sway_env["DISPLAY"] = wait_until(lambda: display_file.read_text().strip(), START_WAIT, "XWayland's display")
    if background:
        wait_until(lambda: sway_centre_pixel(session, sway_env) == (0, 0, 0), START_WAIT, "sway's black background")
    else:
        wait_until(lambda: sway_centre_pixel(session, sway_env), START_WAIT, "sway's screen")
    return sway_env


# labwc's defaults, and the window rules a case gives.
LABWC_CONFIG = """<?xml version="1.0"?>
<labwc_config>
  <windowRules>{window_rules}</windowRules>
</labwc_config>
"""


def start_labwc(session, window_rules="", name=None):
    """labwc on wlroots' headless back end (one output, of SWAY_SCREEN_SIZE),
    drawn by its pixman renderer, with XWayland; labwc draws no background:
    its screen is black until a program draws one. window_rules: labwc's
    <windowRule> elements, for the windows the case opens. name: the
    session's name (XDG_CURRENT_DESKTOP and DESKTOP_SESSION), where its
    session file gives labwc one; labwc itself sets XDG_CURRENT_DESKTOP to
    labwc:wlroots where none is. Returns the variables labwc gives the
    programs it starts, which its startup command leaves where the test
    finds them."""
    config = session.root / "labwc"
    config.mkdir()
    (config / "rc.xml").write_text(LABWC_CONFIG.format(window_rules=window_rules))
    for path in (config, config / "rc.xml"):
        path.chmod(0o755 if path.is_dir() else 0o644)
    variables = session.root / "labwc-variables"
    variables.touch()
    if session.uid is not None:
        os.chown(variables, session.uid, session.uid)
    env = session.environment(desktop=name, session=name, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                              WLR_RENDERER="pixman", XDG_SESSION_TYPE="wayland")
    startup = (f"sh -c 'for name in WAYLAND_DISPLAY DISPLAY XDG_CURRENT_DESKTOP; do "
               f"printenv \"$name\" || echo; done > {variables}'")
    session.start(["labwc", "--config-dir", str(config), "--startup", startup], env=env)

    def given():
        lines = variables.read_text().split("\n")
        return lines if len(lines) == 4 and lines[0] else None

    wayland, display, desktop, _ = wait_until(given, START_WAIT, "labwc's startup command")
    labwc_env = {"WAYLAND_DISPLAY": wayland, "DISPLAY": display, "XDG_CURRENT_DESKTOP": desktop,
                 "XDG_RUNTIME_DIR": str(session.runtime), "XDG_SESSION_TYPE": "wayland"}
    if name:
        labwc_env["DESKTOP_SESSION"] = name
    wait_until(lambda: sway_centre_pixel(session, labwc_env) == (0, 0, 0), START_WAIT, "labwc's black screen")
    return labwc_env


# The windows a task bar lists --------------------------------------------------

# wlr-foreign-toplevel-management, as a task bar asks a wlroots compositor for
# its windows: the wire format of libwayland (a message: the object's id, its
# size and opcode, the arguments as 32-bit words in native byte order, a
# string a length, its bytes with a NUL and padding to four bytes).
TOPLEVEL_MANAGER = "zwlr_foreign_toplevel_manager_v1"
WAYLAND_WAIT = 10


def wayland_message(object_id, opcode, *arguments):
    body = b""
    for argument in arguments:
        if isinstance(argument, str):
            text = argument.encode() + b"\0"
            body += struct.pack("=I", len(text)) + text + b"\0" * (-len(text) % 4)
        else:
            body += struct.pack("=I", argument)
    return struct.pack("=II", object_id, (8 + len(body)) << 16 | opcode) + body


def wayland_text(body, offset=0):
    """The string at offset of a message's arguments, and the offset after it."""
    length = struct.unpack_from("=I", body, offset)[0]
    end = offset + 4 + length
    return body[offset + 4:end].rstrip(b"\0").decode(errors="replace"), end + (-length % 4)


def wayland_events(client, deadline):
    """The compositor's messages as (object id, opcode, arguments), read
    until deadline."""
    buffer = b""
    while True:
        while len(buffer) < 8 or len(buffer) < struct.unpack_from("=II", buffer)[1] >> 16:
            client.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = client.recv(65536)
            assert chunk, "the compositor closed the connection"
            buffer += chunk
        sender, size_opcode = struct.unpack_from("=II", buffer)
        size = size_opcode >> 16
        yield sender, size_opcode & 0xFFFF, buffer[8:size]
        buffer = buffer[size:]


# The state of a window that wlr-foreign-toplevel-management calls minimized.
MINIMIZED = 1


def wayland_windows(env, states=False):
    """The windows on the Wayland display of env, as a task bar lists them
    (wlr-foreign-toplevel-management, which labwc, sway and Wayfire give task
    bars): a sorted list of (app_id, title), with states also the set of the
    window's states (MINIMIZED and the like). Layer-shell surfaces (a desktop,
    a background) are no windows."""
    display, registry, first_sync, manager, second_sync = 1, 2, 3, 4, 5
    deadline = time.monotonic() + WAYLAND_WAIT
    windows = {}
    bound = False
    with socket.socket(socket.AF_UNIX) as client:
        client.settimeout(WAYLAND_WAIT)
        client.connect(str(Path(env["XDG_RUNTIME_DIR"]) / env["WAYLAND_DISPLAY"]))
        # The globals, then a round trip that ends their list.
        client.sendall(wayland_message(display, 1, registry) + wayland_message(display, 0, first_sync))
        for sender, opcode, body in wayland_events(client, deadline):
            if sender == display and opcode == 0:
                pytest.fail("the compositor reported an error: " + wayland_text(body, 8)[0])
            elif sender == registry and opcode == 0:
                name = struct.unpack_from("=I", body)[0]
                if wayland_text(body, 4)[0] == TOPLEVEL_MANAGER and not bound:
                    bound = True
                    # Bound at version 1, whose events are all that is read;
                    # the compositor then tells each window, ended by a
                    # second round trip.
                    client.sendall(wayland_message(registry, 0, name, TOPLEVEL_MANAGER, 1, manager) +
                                   wayland_message(display, 0, second_sync))
            elif sender == first_sync:
                assert bound, "the compositor lists its windows to no task bar"
            elif sender == manager and opcode == 0:
                windows[struct.unpack_from("=I", body)[0]] = {}
            elif sender in windows and opcode in (0, 1):
                windows[sender]["title" if opcode == 0 else "app_id"] = wayland_text(body)[0]
            elif sender in windows and opcode == 4:
                size = struct.unpack_from("=I", body)[0]
                windows[sender]["states"] = frozenset(struct.unpack_from(f"={size // 4}I", body, 4))
            elif sender in windows and opcode == 6:
                del windows[sender]
            elif sender == second_sync:
                break
    if states:
        return sorted((w.get("app_id", ""), w.get("title", ""), w.get("states", frozenset()))
                      for w in windows.values())
    return sorted((w.get("app_id", ""), w.get("title", "")) for w in windows.values())


# Desktops that are their own compositor ---------------------------------------

def bus_connection(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def call(connection, name, path, interface, method, arguments, reply_type=None):
    return connection.call_sync(name, path, interface, method, arguments,
                                None if reply_type is None else GLib.VariantType(reply_type),
                                Gio.DBusCallFlags.NONE, 10000, None).unpack()


# GNOME Shell ----------------------------------------------------------------------

def shell_property(connection, name, value=None):
    """Reads, or sets where value is given, a property of org.gnome.Shell."""
    properties = ("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties")
    if value is None:
        return call(connection, *properties, "Get", GLib.Variant("(ss)", ("org.gnome.Shell", name)), "(v)")[0]
    return call(connection, *properties, "Set", GLib.Variant("(ssv)", ("org.gnome.Shell", name, value)))


def start_gnome_shell_wayland(session, env, prepare):
    """GNOME Shell as a headless Wayland compositor on one virtual monitor,
    with the private system bus it will not start without and the session
    bus (in env) its services need, prepare(env) run on it first; the
    overview it starts in, which covers the wallpaper, closed."""
    env["WAYLAND_DISPLAY"] = WAYLAND_SOCKET
    env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(session, system=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(session, env)
    prepare(env)
    width, height = SCREEN_SIZE
    session.start(["gnome-shell", "--headless", "--wayland", "--no-x11", "--wayland-display", WAYLAND_SOCKET,
                   "--virtual-monitor", f"{width}x{height}", "--sm-disable"], env=env, name="gnome-shell")
    wait_until(lambda: "GNOME Shell started" in session.log("gnome-shell"), START_WAIT, "GNOME Shell starting")
    connection = bus_connection(env["DBUS_SESSION_BUS_ADDRESS"])
    # GNOME Shell lets only the screenshot tool, by its bus name, take one.
    call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
         GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), "(u)")
    shell_property(connection, "OverviewActive", GLib.Variant("b", False))
    wait_until(lambda: not shell_property(connection, "OverviewActive"), START_WAIT, "the overview closing")
    shot = session.root / "gnome-shell-centre.png"

    def centre():
        x, y = width // 2, height // 2
        shot.unlink(missing_ok=True)
        taken, _ = call(connection, "org.gnome.Shell", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                        "ScreenshotArea", GLib.Variant("(iiiibs)", (x, y, 1, 1, False, str(shot))), "(bs)")
        return pixel_of(shot) if taken else None

    return centre


# kwin_wayland -----------------------------------------------------------------------

def start_kwin_wayland(session, env):
    """kwin_wayland with its one output drawn into a window that covers an
    Xvfb screen of the same size (its nested X11 back end), and the session
    bus, which is started knowing the Wayland display: services it starts for
    Plasma (kactivitymanagerd) would otherwise try X11. Returns the centre
    pixel's reader, that of the Xvfb screen, black for the first seconds.
    Without a GPU KWin draws with QPainter, and KWin 6 then offers no
    screenshot (its screenshot effect needs OpenGL) of a virtual output;
    the window shows each frame KWin presents, as a monitor would."""
    display = start_xvfb(session)
    env["WAYLAND_DISPLAY"] = WAYLAND_SOCKET
    env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(session, env)
    # The installed binary carries a file capability (cap_sys_resource), which
    # a sandbox without it refuses to run; a plain copy runs the same.
    kwin = session.root / "kwin_wayland"
    shutil.copyfile("/usr/bin/kwin_wayland", kwin)
    kwin.chmod(0o755)
    width, height = SCREEN_SIZE
    session.start([str(kwin), "--x11-display", display, "--width", str(width), "--height", str(height),
                   "--no-lockscreen", "--socket", WAYLAND_SOCKET], env=env, name="kwin_wayland")
    wait_until(lambda: (session.runtime / WAYLAND_SOCKET).exists(), START_WAIT, "kwin_wayland's socket")
    return lambda: centre_pixel(display)
