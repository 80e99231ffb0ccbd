"""Desktops that are their own Wayland compositor, started headless for the
screen suite (test_screens.py), and their screens read back through the
desktop's own screenshot service (GNOME Shell, with a virtual monitor) or
the X server that shows the compositor's output in a window (kwin_wayland,
for Plasma).

  start_gnome_shell_wayland(session, env)  GNOME Shell and its buses; returns the centre pixel's reader
  start_kwin_wayland(session, env)         kwin_wayland and the session bus, for plasmashell; the same

Each reader gives the (r, g, b) at the centre of the screen, or None while
GNOME Shell cannot take a screenshot yet.
"""

import shutil
import subprocess

from gi.repository import Gio, GLib

from screen import CONVERT, SCREEN_SIZE, centre_pixel, start_bus, start_xvfb, wait_until

# How long a desktop may take to start before the case gives up.
START_WAIT = 20
WAYLAND_SOCKET = "wayland-0"


def pixel_of(image):
    """The (r, g, b) of a one-pixel image file; None where the file cannot be
    read."""
    result = subprocess.run([CONVERT, str(image), "-depth", "8", "rgb:-"], capture_output=True, timeout=20)
    return tuple(result.stdout[:3]) if result.returncode == 0 and len(result.stdout) >= 3 else None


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


def start_gnome_shell_wayland(session, env):
    """GNOME Shell as a headless Wayland compositor on one virtual monitor,
    with the private system bus it will not start without and the session
    bus (in env) its services need; the overview it starts in, which covers
    the wallpaper, closed."""
    env["WAYLAND_DISPLAY"] = WAYLAND_SOCKET
    env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(session, system=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(session, env)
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
