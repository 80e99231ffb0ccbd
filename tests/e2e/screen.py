"""Real sessions started headless, for the suites that prove a wallpaper by
the pixels on a screen (test_screens.py: desktops; test_sessions.py: sway and
bare X11 window managers): an X server or headless sway, private D-Bus buses,
a temporary home, the environment a session gives its programs, daywall run
against the local portal with a solid-colour image, and the colour at the
centre of the screen read back.

  session               fixture: a Session in tmp_path; ends what it started
  public_session        fixture: a Session that the unprivileged user nobody owns
  Session.start(argv, env=..., name=...)  a process of the session's user in a process group of its own
  session.as_user(argv) argv run as the session's user
  session.environment(display, bus, desktop=..., ...)  what the session's programs see
  session.runtime_processes()  the processes whose environment names the session's runtime directory
  start_xvfb(session)   Xvfb -noreset on a free display; returns ":N"
  start_xorg_dummy(session)  Xorg with the dummy video driver; returns ":N"
  start_bus(session, environment=None, system=False)  a private dbus-daemon; returns its address
  start_sway(session, xwayland=False, background=True)  headless sway (with XWayland, without a background of
                        its own, where asked); returns the variables its programs see
  start_labwc(session, window_rules="", name=None)  headless labwc, with XWayland; the same
  wayland_windows(env)  the windows a task bar of the Wayland display in env lists, as (app_id, title)
  start_openbox(session, display), start_i3(session, display)  the same for a window manager
  start_portal_stand_in(session, bus)  a wallpaper portal that says yes to all
  solid_jpeg(colour)    the bytes of a one-colour JPEG
  serve_colour(portal, colour[, address, size])  the portal serves a page whose image has that colour
  run_daywall(daywall, environment, workdir)  a whole run of the built program
  run_as_session_user(daywall, portal, session, environment, colour)  the same as the session's user, checked
  centre_pixel(display) the (r, g, b) at the centre of the X root window
  sway_centre_pixel(session, sway_env)  the same on sway's output, through grim (on labwc's too)
  sway_pixel(session, sway_env, x, y)  any pixel of sway's output, through grim (on labwc's too)
  wait_for_colour(display, colour, pixel=...)  pixel(display) (by default centre_pixel) waited for up to SCREEN_WAIT s
  wait_until(check, seconds, what)  polls check until it returns a true value
"""

import json
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from harness import (IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET, PAGE_HOST, DEFAULT_PAGE, first_run_entries, page_with,
                      request_target, wait_until)
from portal import Reply

HERE = Path(__file__).resolve().parent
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
NOBODY = 65534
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
I3_CONFIG = """# i3 config file (v4)
font pango:DejaVu Sans 8
ipc-socket {socket}
"""


class Session:
    """The processes, directories and logs of one session, owned by uid (the
    test's own user where None)."""

    def __init__(self, root, uid=None):
        self.root = Path(root)
        self.uid = uid
        self.home = self.root / "home"
        self.runtime = self.root / "runtime"
        self.logs = self.root / "logs"
        for directory in (self.home / ".config", self.home / ".local/share", self.home / ".cache", self.logs):
            directory.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        if uid is not None:
            for directory in (self.home, *self.home.rglob("*"), self.runtime):
                os.chown(directory, uid, uid)
        self.processes = []
        self.buses = []

    def as_user(self, argv):
        """argv run as the session's user."""
        if self.uid is None:
            return list(argv)
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "--", *argv]

    def start(self, argv, env=None, name=None, pass_fds=(), test_user=False):
        """Starts argv as the session's user (as the test's own user where
        test_user) in a process group of its own, its output in logs/NAME.log;
        the process group is ended when the session is."""
        name = name or Path(argv[0]).name
        argv = list(argv) if test_user else self.as_user(argv)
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
        user = "root" if self.uid is None else "nobody"
        env = {
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": str(self.home),
            "USER": user,
            "LOGNAME": user,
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

    def runtime_processes(self):
        """The processes whose environment names this session's runtime
        directory: the session's programs, and what they started that left
        their process group (ssh-agent, daemons) and the bus."""
        marker = b"\0XDG_RUNTIME_DIR=" + os.fsencode(self.runtime) + b"\0"
        pids = set()
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if marker in b"\0" + (entry / "environ").read_bytes():
                    pids.add(int(entry.name))
            except OSError:
                pass
        return pids

    def end(self):
        """Ends every process group the session started, programs before
        buses before X servers, then the services its buses started and
        whatever else carries the session's runtime directory."""
        leftovers = []
        for address in self.buses:
            try:
                leftovers += hold(self.bus_processes(address) - {os.getpid()})
            except subprocess.TimeoutExpired:
                pass
        for process in reversed(self.processes):
            end_group(process)
        leftovers += hold(self.runtime_processes() - {os.getpid()})
        for held in leftovers:
            try:
                signal.pidfd_send_signal(held, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(held)


def hold(pids):
    """A pidfd for each of these processes still there, taken as soon as
    they are found. It names that process alone, where its id may be
    another's seconds later (after the groups' grace times above): on a
    machine that starts processes by the thousand, as a full test run does,
    ids (32768 of them) come round within seconds, and a SIGKILL by id would
    end some other suite's process, a Wine program in its start-up say."""
    held = []
    for pid in pids:
        try:
            held.append(os.pidfd_open(pid))
        except ProcessLookupError:
            pass
    return held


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


@pytest.fixture
def public_session(certs):
    """A session of the unprivileged user nobody, in a directory it can
    reach (the test's own temporary directories are root's alone), with a
    copy of the test CA's certificate."""
    top = Path(tempfile.mkdtemp(prefix="daywall-session-"))
    top.chmod(0o755)
    shutil.copy(certs.ca_file, top / "ca.pem")
    (top / "ca.pem").chmod(0o644)
    started = Session(top / "session", uid=NOBODY)
    started.root.chmod(0o755)
    yield started
    started.end()
    shutil.rmtree(top)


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
    """A private dbus-daemon, open to every user. The session bus starts the
    services installed for session buses when they are asked for (dconf,
    xfconf...), in the environment given (the session's: services that draw
    need DISPLAY); a system bus, for desktops that will not start without
    one, starts nothing. The daemon is the test's own user's, also in a
    session of another user: the stand-in services on it run as that user
    too, and the bus's socket is in a directory only that user may write."""
    kind = "system" if system else "session"
    socket_path = session.root / f"{kind}-bus"
    config = session.root / f"{kind}-bus.conf"
    services = "" if system else "<standard_session_servicedirs/>"
    config.write_text(BUS_CONFIG.format(kind=kind, socket=socket_path, services=services))
    read_end, write_end = os.pipe()
    session.start(["dbus-daemon", "--config-file", str(config), "--nofork", "--print-address", str(write_end)],
                  name=f"{kind}-bus", pass_fds=(write_end,), env=environment or session.environment(),
                  test_user=True)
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


def window_manager_running(display):
    """Whether a window manager has announced itself on the root window."""
    result = subprocess.run(["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                            capture_output=True, text=True, timeout=10)
    return "window id" in result.stdout


def start_openbox(session, display):
    session.start(["openbox", "--sm-disable"], env=session.environment(display))
    wait_until(lambda: window_manager_running(display), 20, "openbox")
    return {"DESKTOP_SESSION": "openbox"}


def start_i3(session, display):
    """i3, with the socket its programs find in I3SOCK."""
    socket_path = session.root / "i3-ipc.sock"
    config = session.root / "i3.conf"
    config.write_text(I3_CONFIG.format(socket=socket_path))
    session.start(["i3", "-c", str(config)], env=session.environment(display))
    wait_until(lambda: socket_path.exists() and window_manager_running(display), 20, "i3")
    return {"DESKTOP_SESSION": "i3", "I3SOCK": str(socket_path)}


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

    ipc, wayland = wait_until(sockets, 20, "sway's sockets")
    # sway sets I3SOCK too, and no XDG_CURRENT_DESKTOP.
    sway_env = {"SWAYSOCK": str(ipc), "I3SOCK": str(ipc), "WAYLAND_DISPLAY": wayland.name,
                "XDG_RUNTIME_DIR": str(session.runtime), "XDG_SESSION_TYPE": "wayland"}
    if xwayland:
        sway_env["DISPLAY"] = wait_until(lambda: display_file.read_text().strip(), 20, "XWayland's display")
    if background:
        wait_until(lambda: sway_centre_pixel(session, sway_env) == (0, 0, 0), 20, "sway's black background")
    else:
        wait_until(lambda: sway_centre_pixel(session, sway_env), 20, "sway's screen")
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

    wayland, display, desktop, _ = wait_until(given, 20, "labwc's startup command")
    labwc_env = {"WAYLAND_DISPLAY": wayland, "DISPLAY": display, "XDG_CURRENT_DESKTOP": desktop,
                 "XDG_RUNTIME_DIR": str(session.runtime), "XDG_SESSION_TYPE": "wayland"}
    if name:
        labwc_env["DESKTOP_SESSION"] = name
    wait_until(lambda: sway_centre_pixel(session, labwc_env) == (0, 0, 0), 20, "labwc's black screen")
    return labwc_env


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


def start_portal_stand_in(session, bus):
    """The stand-in wallpaper portal of desktop_services.py on the bus,
    answering every request with success as GNOME's back end does on any
    desktop; returns a function that gives the calls it got."""
    record = session.root / "portal.calls"
    record.touch()
    process = subprocess.Popen([sys.executable, str(HERE / "desktop_services.py"), bus, str(record), "portal",
                                "answer"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    session.processes.append(process)
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    ready = selector.select(10)
    selector.close()
    assert ready and process.stdout.readline().strip() == b"ready", "the stand-in portal did not start"
    return lambda: [json.loads(line) for line in record.read_text().splitlines()]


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


def run_daywall(daywall, environment, workdir, timeout=SCREEN_WAIT):
    """A whole run of the built program with the session's environment (the
    test's GSettings keyfile back end left out), as the session's timer
    would start it."""
    return daywall(env={"GSETTINGS_BACKEND": None, **environment}, cwd=workdir, timeout=timeout)


def run_as_session_user(daywall, portal, session, environment, colour, size=None):
    """A whole run as the session's user, in a working directory of its own,
    the portal serving an image of that colour (and size); checks the exit
    status, the log and the stored bytes, and returns the stored image."""
    work = session.root / "work"
    work.mkdir()
    if session.uid is not None:
        os.chown(work, session.uid, session.uid)
    image_bytes = serve_colour(portal, colour, size=size)
    run = daywall(env={"GSETTINGS_BACKEND": None, **environment}, cwd=work, user=session.uid, timeout=SCREEN_WAIT)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    image = stored_image(work)
    assert image.read_bytes() == image_bytes
    return image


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
