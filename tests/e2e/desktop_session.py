"""A desktop session started headless for a test, and all it leaves behind
ended: its processes and directories, its private D-Bus buses with the
stand-in wallpaper portal, and daywall run in it as the session's timer
would start it. The X servers are in x_screen.py, the Wayland compositors
in wayland_screen.py, the pixels in pixels.py; the fixtures that give a
case a Session are in screen_fixtures.py.

  Session(root, uid=None)  the test's own user's session (or uid's) in root
  Session.start(argv, env=..., name=...)  a process of the session's user in a process group of its own
  session.as_user(argv) argv run as the session's user
  session.environment(display, bus, desktop=..., ...)  what the session's programs see
  session.runtime_processes()  the processes whose environment names the session's runtime directory
  session.end()         ends all the session started, and what that started
  start_bus(session, environment=None, system=False)  a private dbus-daemon; returns its address
  start_portal_stand_in(session, bus)  a wallpaper portal that says yes to all
  run_daywall(daywall, environment, workdir)  a whole run of the built program
  run_as_session_user(daywall, portal, session, environment, colour)  the same as the session's user, checked
"""

import os
import selectors
import signal
import subprocess
from pathlib import Path

from desktop_services import start_stand_in
from harness import check_first_run, hold, kill_held
from pixels import SCREEN_WAIT, serve_colour

NOBODY = 65534
# How long a desktop, a compositor or a window manager may take to start
# before the case gives up.
START_WAIT = 20
# kind: session or system; services: <standard_session_servicedirs/> where
# the bus starts the installed services when they are asked for, else empty.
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
        kill_held(leftovers)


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


def start_portal_stand_in(session, bus):
    """The stand-in wallpaper portal of desktop_services.py on the bus,
    answering every request with success as GNOME's back end does on any
    desktop; returns a function that gives the calls it got."""
    process, calls = start_stand_in(bus, session.root / "portal.calls", "portal")
    session.processes.append(process)
    return calls


def run_daywall(daywall, environment, workdir, timeout=SCREEN_WAIT, user=None):
    """A whole run of the built program with the session's environment (the
    test's GSettings keyfile back end left out), as the session's timer
    would start it."""
    return daywall(env={"GSETTINGS_BACKEND": None, **environment}, cwd=workdir, user=user, timeout=timeout)


def run_as_session_user(daywall, portal, session, environment, colour, size=None):
    """A whole run as the session's user, in a working directory of its own,
    the portal serving an image of that colour (and size); checks the exit
    status, the log and the stored bytes, and returns the stored image."""
    work = session.root / "work"
    work.mkdir()
    if session.uid is not None:
        os.chown(work, session.uid, session.uid)
    image_bytes = serve_colour(portal, colour, size=size)
    return check_first_run(run_daywall(daywall, environment, work, user=session.uid), work, image_bytes)
