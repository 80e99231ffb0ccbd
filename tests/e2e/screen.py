"""Real desktops started headless, for the cases of test_screens.py: an X
server, private D-Bus buses, a temporary home, the environment a session gives
its programs, daywall run against the local portal with a solid-colour image,
and the colour at the centre of the screen read back.

The shape other session suites can build on (settled, copy it as it is):
  session               fixture: a Session in tmp_path; ends what it started
  Session.start(argv, env=..., name=...)  a process in a process group of its own
  start_xvfb(session)   Xvfb -noreset on a free display; returns ":N"
  start_xorg_dummy(session)  Xorg with the dummy video driver; returns ":N"
  session.environment(display, bus, desktop=..., ...)  what the session's programs see
  start_bus(session, environment, system=False)  a private dbus-daemon; returns its address
  solid_jpeg(colour)    the bytes of a one-colour JPEG
  serve_colour(portal, colour)  the portal serves a page whose image has that colour
  run_daywall(daywall, environment, workdir)  a whole run of the built program
  centre_pixel(display) the (r, g, b) at the centre of the root window
  wait_for_colour(display, colour)  that pixel, waited for up to SCREEN_WAIT s
  wait_until(check, seconds, what)  polls check until it returns a true value
"""

import os
import selectors
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET, PAGE_HOST, DEFAULT_PAGE
from portal import Reply

CONVERT = "/usr/bin/convert"
IMPORT = "/usr/bin/import"
SCREEN_SIZE = (1024, 768)
# JPEG moves a flat colour by a few steps per channel; desktops that blend
# nothing over the centre show it within this.
TOLERANCE = 12
# Desktops fade a new wallpaper in; none takes longer than this to show it.
SCREEN_WAIT = 30
BUS_CONFIG = """<busconfig>
  <type>{kind}</type>
  <listen>unix:path={socket}</listen>
  {services}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""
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


def wait_until(check, seconds, what):
    """Polls check until it gives a true value, which is returned; fails the
    test after seconds."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {seconds} s")
        time.sleep(0.1)


class Session:
    """The processes, directories and logs of one desktop session."""

    def __init__(self, root):
        self.root = Path(root)
        self.home = self.root / "home"
        self.runtime = self.root / "runtime"
        self.logs = self.root / "logs"
        for directory in (self.home / ".config", self.home / ".local/share", self.home / ".cache", self.logs):
            directory.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        self.processes = []
        self.buses = []

    def start(self, argv, env=None, name=None, pass_fds=()):
        """Starts argv in a process group of its own, its output in
        logs/NAME.log; the process group is ended when the session is."""
        name = name or Path(argv[0]).name
        with open(self.logs / f"{name}.log", "ab") as log:
            process = subprocess.Popen(argv, env=env if env is not None else self.environment(),
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True, pass_fds=pass_fds, cwd=self.home)
        self.processes.append(process)
        return process

    def log(self, name):
        path = self.logs / f"{name}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def environment(self, display=None, bus=None, desktop=None, session=None, **extra):
        """What a session's programs see: a home and XDG directories of their
        own, the display, the session bus, the desktop's names. Entries given
        as None in extra are left out."""
        env = {
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": str(self.home),
            "USER": "root",
            "LOGNAME": "root",
            "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_SESSION_TYPE": "x11",
            "NO_AT_BRIDGE": "1",
        }
        for key, value in (("DISPLAY", display), ("DBUS_SESSION_BUS_ADDRESS", bus),
                           ("XDG_CURRENT_DESKTOP", desktop), ("DESKTOP_SESSION", session)):
            if value is not None:
                env[key] = value
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def bus_processes(self, address):
        """The processes connected to a bus of this session: the services it
        started for the session and the session's own programs."""
        env = {"PATH": "/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS": address}

        def call(method, *args):
            result = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                     "--object-path", "/org/freedesktop/DBus", "--method",
                                     f"org.freedesktop.DBus.{method}", *args],
                                    env=env, capture_output=True, text=True, timeout=5)
            return result.stdout if result.returncode == 0 else ""

        names = [name.strip(" '") for name in call("ListNames").strip("()[],\n").split(",")]
        pids = set()
        for name in names:
            if name.startswith(":"):
                reply = call("GetConnectionUnixProcessID", name)
                if reply.startswith("(uint32 "):
                    pids.add(int(reply[len("(uint32 "):].split(",")[0]))
        return pids

    def end(self):
        """Ends every process group the session started, programs before
        buses before X servers, then the services its buses started."""
        leftovers = set()
        for address in self.buses:
            try:
                leftovers |= self.bus_processes(address)
            except subprocess.TimeoutExpired:
                pass
        leftovers.discard(os.getpid())
        for process in reversed(self.processes):
            end_group(process)
        for pid in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def end_group(process):
    """SIGTERM to the process group the session started, SIGKILL after a
    while."""
    for sig, wait in ((signal.SIGTERM, 3), (signal.SIGKILL, 5)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(wait)
            # The group may outlive its leader.
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        except subprocess.TimeoutExpired:
            continue
        return


@pytest.fixture
def session(tmp_path):
    started = Session(tmp_path / "session")
    yield started
    started.end()


def read_display(session, argv, name):
    """Starts an X server that writes its display number to fd 3."""
    read_end, write_end = os.pipe()
    process = session.start([*argv, "-displayfd", str(write_end)], name=name, pass_fds=(write_end,),
                            env={"PATH": "/usr/bin:/bin", "HOME": str(session.home)})
    os.close(write_end)
    selector = selectors.DefaultSelector()
    selector.register(read_end, selectors.EVENT_READ)
    number = b""
    deadline = time.monotonic() + 20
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


def start_bus(session, environment=None, system=False):
    """A private dbus-daemon. The session bus starts the services installed
    for session buses when they are asked for (dconf, xfconf...), in the
    environment given (the session's: services that draw need DISPLAY); a
    system bus, for desktops that will not start without one, starts nothing."""
    kind = "system" if system else "session"
    socket_path = session.root / f"{kind}-bus"
    config = session.root / f"{kind}-bus.conf"
    services = "" if system else "<standard_session_servicedirs/>"
    config.write_text(BUS_CONFIG.format(kind=kind, socket=socket_path, services=services))
    read_end, write_end = os.pipe()
    session.start(["dbus-daemon", "--config-file", str(config), "--nofork", "--print-address", str(write_end)],
                  name=f"{kind}-bus", pass_fds=(write_end,), env=environment or session.environment())
    os.close(write_end)
    selector = selectors.DefaultSelector()
    selector.register(read_end, selectors.EVENT_READ)
    ready = selector.select(10)
    selector.close()
    address = os.read(read_end, 4096).decode().strip() if ready else ""
    os.close(read_end)
    assert address, f"dbus-daemon gave no address: {session.log(kind + '-bus')}"
    session.buses.append(address)
    return address


def solid_jpeg(colour, size=(320, 240)):
    """A JPEG of one colour, (r, g, b)."""
    hex_colour = "#%02x%02x%02x" % colour
    return subprocess.run([CONVERT, "-size", "%dx%d" % size, f"xc:{hex_colour}", "-quality", "95", "jpeg:-"],
                          capture_output=True, check=True, timeout=30).stdout


def serve_colour(portal, colour):
    """The portal's page names an image of that colour, which the run stores
    as IMAGE_NAME; returns the image's bytes."""
    image = solid_jpeg(colour)
    portal.route(PAGE_HOST, "/", Reply(body=DEFAULT_PAGE))
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=image))
    return image


def run_daywall(daywall, environment, workdir, timeout=SCREEN_WAIT):
    """A whole run of the built program with the session's environment (the
    test's GSettings keyfile back end left out), as the session's timer
    would start it."""
    return daywall(env={"GSETTINGS_BACKEND": None, **environment}, cwd=workdir, timeout=timeout)


def stored_image(workdir):
    return Path(os.path.realpath(workdir)) / ".data" / IMAGE_NAME


def centre_pixel(display, size=SCREEN_SIZE):
    """The (r, g, b) at the centre of the root window, as a screenshot of it
    shows."""
    x, y = size[0] // 2, size[1] // 2
    result = subprocess.run([IMPORT, "-display", display, "-window", "root", "-crop", f"1x1+{x}+{y}", "+repage",
                             "-depth", "8", "rgb:-"], capture_output=True, timeout=20)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return tuple(result.stdout[:3])


def close_to(pixel, colour, tolerance=TOLERANCE):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def wait_for_colour(display, colour, seconds=SCREEN_WAIT):
    """Waits until the centre of the screen shows colour; fails with the last
    colour seen."""
    deadline = time.monotonic() + seconds
    pixel = None
    while time.monotonic() < deadline:
        pixel = centre_pixel(display)
        if close_to(pixel, colour):
            return pixel
        time.sleep(0.3)
    pytest.fail(f"the screen's centre shows {pixel}, not {colour}, after {seconds} s")
