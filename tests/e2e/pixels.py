"""Colours on a screen, for the suites that prove a wallpaper by its pixels:
the portal serving an image of one colour, and the colour at a point of the
screen read back (an X display's through a screenshot of its root window,
a wlroots compositor's through grim), waited for until it shows.

  SCREEN_SIZE, SWAY_SCREEN_SIZE  the screens of the X servers (and GNOME
                        Shell's, KWin's) and of wlroots' headless back end
  solid_jpeg(colour)    the bytes of a one-colour JPEG
  serve_colour(portal, colour[, address, size])  the portal serves a page whose image has that colour
  centre_pixel(display) the (r, g, b) at the centre of the X root window
  sway_centre_pixel(session, sway_env)  the same on sway's output, through grim (on labwc's too)
  sway_pixel(session, sway_env, x, y)  any pixel of sway's output, through grim (on labwc's too)
  pixel_of(image)       the (r, g, b) of a one-pixel image file
  close_to(pixel, colour)  whether a pixel shows colour, within what JPEG moves it
  wait_for_colour(display, colour, pixel=...)  pixel(display) (by default centre_pixel) waited for up to SCREEN_WAIT s
"""

import subprocess
import time

import pytest

from harness import DEFAULT_PAGE, IMAGE_HOST, IMAGE_TARGET, PAGE_HOST, page_with, request_target
from portal import Reply

CONVERT = "/usr/bin/convert"
IMPORT = "/usr/bin/import"
SCREEN_SIZE = (1024, 768)
# wlroots' headless back end makes one output of this size.
SWAY_SCREEN_SIZE = (1280, 720)
# JPEG moves a flat colour by a few steps per channel; desktops that blend
# nothing over the centre show it within this.
TOLERANCE = 12
# Desktops fade a new wallpaper in; none takes longer than this to show it.
SCREEN_WAIT = 30


def solid_jpeg(colour, size=(320, 240)):
    """A JPEG of one colour, (r, g, b)."""
    hex_colour = "#%02x%02x%02x" % colour
    return subprocess.run([CONVERT, "-size", "%dx%d" % size, f"xc:{hex_colour}", "-quality", "95", "jpeg:-"],
                          capture_output=True, check=True, timeout=30).stdout


def serve_colour(portal, colour, address=None, size=None):
    """The portal's page names an image of that colour (and size, where
    given), at the site-relative address (bytes) where given, else the usual
    one, which the run stores as IMAGE_NAME; returns the image's bytes."""
    image = solid_jpeg(colour, size) if size else solid_jpeg(colour)
    if address is None:
        portal.route(PAGE_HOST, "/", Reply(body=DEFAULT_PAGE))
        portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=image))
    else:
        portal.route(PAGE_HOST, "/", Reply(body=page_with(b"/" + address)))
        portal.route(IMAGE_HOST, "/" + request_target(address), Reply(body=image))
    return image


def centre_pixel(display, size=SCREEN_SIZE):
    """The (r, g, b) at the centre of the root window, as a screenshot of it
    shows."""
    x, y = size[0] // 2, size[1] // 2
    result = subprocess.run([IMPORT, "-display", display, "-window", "root", "-crop", f"1x1+{x}+{y}", "+repage",
                             "-depth", "8", "rgb:-"], capture_output=True, timeout=20)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return tuple(result.stdout[:3])


def sway_centre_pixel(session, sway_env, size=SWAY_SCREEN_SIZE):
    """The (r, g, b) at the centre of sway's output, from grim (a binary
    PPM of one pixel, whose last three bytes are the pixel); None while grim
    cannot take it."""
    return sway_pixel(session, sway_env, size[0] // 2, size[1] // 2)


def sway_pixel(session, sway_env, x, y):
    """The (r, g, b) at (x, y) on sway's output, as sway_centre_pixel."""
    result = subprocess.run(session.as_user(["grim", "-g", f"{x},{y} 1x1", "-t", "ppm", "-"]),
                            env=session.environment(**sway_env), capture_output=True, timeout=20)
    if result.returncode != 0 or not result.stdout.startswith(b"P6"):
        return None
    return tuple(result.stdout[-3:])


def pixel_of(image):
    """The (r, g, b) of a one-pixel image file; None where the file cannot be
    read."""
    result = subprocess.run([CONVERT, str(image), "-depth", "8", "rgb:-"], capture_output=True, timeout=20)
    return tuple(result.stdout[:3]) if result.returncode == 0 and len(result.stdout) >= 3 else None


def close_to(pixel, colour, tolerance=TOLERANCE):
    return pixel is not None and all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def wait_for_colour(display, colour, seconds=SCREEN_WAIT, pixel=centre_pixel):
    """Waits until pixel(display), the centre of the screen (by default an X
    display's), shows colour; fails with the last colour seen."""
    deadline = time.monotonic() + seconds
    seen = None
    while time.monotonic() < deadline:
        seen = pixel(display)
        if close_to(seen, colour):
            return seen
        time.sleep(0.3)
    pytest.fail(f"the screen's centre shows {seen}, not {colour}, after {seconds} s")
