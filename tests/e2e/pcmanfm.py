"""pcmanfm's desktop (LXDE's, Raspberry Pi OS's, any session's) as the screen
suites see it: whether it covers the screen, the profile where it saves the
wallpaper, the socket through which later pcmanfms hand it their command
lines, and the images and colours its cases serve."""

from pathlib import Path

from desktop_tools import read_ini, tool
from pixels import SCREEN_SIZE

# The colours of the images served to LXDE's session, and to sessions in
# Raspberry Pi OS's style (pcmanfm's desktop on a wlroots compositor).
LXDE_COLOUR = (60, 170, 220)
PI_COLOUR = (200, 120, 160)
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


def desktop_items_path(env, profile="LXDE", monitor="0"):
    """The file where pcmanfm's desktop of profile keeps a monitor's settings:
    numbered on X, named after the output on Wayland (Raspberry Pi OS's)."""
    return Path(env["XDG_CONFIG_HOME"]) / "pcmanfm" / profile / f"desktop-items-{monitor}.conf"


def pcmanfm_profile(env, profile="LXDE", monitor="0"):
    """A monitor's desktop settings (wallpaper, wallpaper_mode...), as
    pcmanfm saved them."""
    config = read_ini(desktop_items_path(env, profile, monitor), keep_case=False)
    return dict(config["*"]) if config.has_section("*") else {}


def pcmanfm_socket(runtime, display=None):
    """Where a pcmanfm of the runtime directory runtime keeps the socket that
    later ones hand their command lines through: named after the number of
    its X display, 0 without one."""
    return Path(runtime) / ("pcmanfm-socket--" + (display or ":0").lstrip(":"))
