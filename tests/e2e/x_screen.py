"""X servers started headless in a session (desktop_session.py), of
SCREEN_SIZE, and the bare window managers that run on them.

  start_xvfb(session)   Xvfb -noreset on a free display; returns ":N"
  start_xorg_dummy(session)  Xorg with the dummy video driver; returns ":N"
  window_manager_running(display)  whether a window manager has announced itself
  start_openbox(session, display), start_i3(session, display)  a window manager; returns the variables its
                        programs see
"""

import os
import selectors
import subprocess
import time

from desktop_session import START_WAIT
from harness import wait_until
from pixels import SCREEN_SIZE

XORG_DUMMY_CONFIG = """Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "{w}x{h}" 63.50 {w} 1072 1176 1328 {h} 771 775 798 -hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "{w}x{h}"
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
"""
I3_CONFIG = """# i3 config file (v4)
font pango:DejaVu Sans 8
ipc-socket {socket}
"""


def read_display(session, argv, name):
    """Starts an X server that writes its display number to fd 3."""
    read_end, write_end = os.pipe()
    process = session.start([*argv, "-displayfd", str(write_end)], name=name, pass_fds=(write_end,),
                            env={"PATH": "/usr/bin:/bin", "HOME": str(session.home)})
    os.close(write_end)
    selector = selectors.DefaultSelector()
    selector.register(read_end, selectors.EVENT_READ)
    number = b""
    deadline = time.monotonic() + START_WAIT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if selector.select(max(0.0, deadline - time.monotonic())):
            chunk = os.read(read_end, 64)
            if not chunk:
                break
            number += chunk
    selector.close()
    os.close(read_end)
    assert number.strip(), f"{name} gave no display: {session.log(name)[-2000:]}"
    assert process.poll() is None
    return ":" + number.decode().strip()


def start_xvfb(session, size=SCREEN_SIZE):
    """Xvfb on a free display. -noreset: without it the server resets when
    its last client leaves, and the root window's picture with it."""
    width, height = size
    return read_display(session, ["Xvfb", "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
                                  "-noreset"], "Xvfb")


def start_xorg_dummy(session, size=SCREEN_SIZE):
    """Xorg with the dummy video driver, for desktops that Xvfb's modes do not
    satisfy; no input devices, no VT of its own."""
    width, height = size
    config = session.root / "xorg-dummy.conf"
    config.write_text(XORG_DUMMY_CONFIG.format(w=width, h=height))
    return read_display(session, ["Xorg", "-config", str(config), "-noreset", "-nolisten", "tcp", "-novtswitch",
                                  "-sharevts", "-logfile", str(session.logs / "Xorg.0.log")], "Xorg")


def window_manager_running(display):
    """Whether a window manager has announced itself on the root window."""
    result = subprocess.run(["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                            capture_output=True, text=True, timeout=10)
    return "window id" in result.stdout


def start_openbox(session, display):
    session.start(["openbox", "--sm-disable"], env=session.environment(display))
    wait_until(lambda: window_manager_running(display), START_WAIT, "openbox")
    return {"DESKTOP_SESSION": "openbox"}


def start_i3(session, display):
    """i3, with the socket its programs find in I3SOCK."""
    socket_path = session.root / "i3-ipc.sock"
    config = session.root / "i3.conf"
    config.write_text(I3_CONFIG.format(socket=socket_path))
    session.start(["i3", "-c", str(config)], env=session.environment(display))
    wait_until(lambda: socket_path.exists() and window_manager_running(display), START_WAIT, "i3")
    return {"DESKTOP_SESSION": "i3", "I3SOCK": str(socket_path)}
