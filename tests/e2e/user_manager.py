"""A real systemd user manager for a test user, inside the test's own mount
namespace, as a log-on starts one: PID 1 here is not systemd, so the namespace
gets what the manager and journalctl look for: a /run of its own with an empty
/run/systemd/system (what sd_booted() checks), a journald of its own keeping
the journal in a scratch /var/log/journal, and the cgroups
SLICE/user-UID.slice/user@UID.service in each cgroup hierarchy that a manager
uses (the named systemd and the unified one, or the unified one alone), owned
by the user (the manager creates its units' cgroups below it). SLICE is a
slice of this test run's own, never the machine's user.slice, where other
users' managers live. The user exists only in the namespace: its passwd and
group files are bind-mounted over /etc's, and its home is on a tmpfs over
/home.

Only the cgroups are outside the namespace: each one made here is removed when
the test ends, after every process in it has ended. Where systemd is PID 1, the
cgroups are its own to manage, and the suite is skipped (unsupported())."""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from harness import stop, wait_until

# A slice of this test run's own: concurrent runs, and the machine's own
# managers in user.slice, never share a cgroup with it.
SLICE = f"daywall-test-{os.getpid()}.slice"
# Where the manager looks for an administrator's units and drop-ins at run
# time; here on the namespace's tmpfs.
RUNTIME_UNITS = Path("/run/systemd/user")
USER_NAME = "daywall-tester"
MANAGER_WAIT = 30


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def mounts():
    """(mount point, file system type, super block options) of each mount of
    this mount namespace, from /proc/self/mountinfo."""
    found = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields, rest = line.split(" - ", 1)
        kind, _, options = rest.split(" ", 2)
        # Spaces and the like in a mount point are written as octal escapes.
        point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields.split(" ")[4])
        found.append((point, kind, options))
    return found


def cgroup_roots():
    """The cgroup hierarchies a user manager runs in, as this machine mounts
    them: the unified one alone (cgroup v2), or the named systemd one with the
    unified one beside it where there is one (hybrid). Empty where there is
    neither."""
    kinds = {point: (kind, options) for point, kind, options in mounts()}
    if kinds.get("/sys/fs/cgroup", ("",))[0] == "cgroup2":
        return [Path("/sys/fs/cgroup")]
    named = kinds.get("/sys/fs/cgroup/systemd")
    if named is None or named[0] != "cgroup" or "name=systemd" not in named[1].split(","):
        return []
    unified = kinds.get("/sys/fs/cgroup/unified", ("",))[0] == "cgroup2"
    return [Path("/sys/fs/cgroup/systemd")] + ([Path("/sys/fs/cgroup/unified")] if unified else [])


def unsupported():
    """Why a user manager cannot be started here, or None."""
    if Path("/proc/1/comm").read_text().strip() == "systemd":
        return ("systemd is PID 1 on this machine, and its cgroup tree is its own to manage: this suite makes a "
                "test user's cgroups itself, as a log-on does, which only a machine without systemd as PID 1 "
                "(a container, CI) lets it do")
    if not cgroup_roots():
        return "no cgroup hierarchy that systemd can run in is mounted under /sys/fs/cgroup"
    return None


def unmount_below(directory):
    """Unmounts, innermost first, whatever is mounted in directory: a FUSE
    mount that a daemon of the user put there (xdg-document-portal's doc)
    stays after the daemon ends, and only root may remove it then."""
    inside = [point for point, _, _ in mounts() if Path(point).is_relative_to(directory)]
    for point in sorted(set(inside), key=lambda p: -len(Path(p).parts)):
        subprocess.run(["umount", "--lazy", point], check=True, timeout=30)


def clear_runtime_dir(directory):
    """Removes the user's runtime directory with whatever is mounted in it."""
    if directory.exists():
        unmount_below(directory)
        shutil.rmtree(directory)


def free_uid(start=42000):
    """A user ID that no account of the host has, nor any cgroup, above the
    system range, so that journald keeps the user's entries in a journal of
    the user's own."""
    for uid in range(start, start + 1000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if not any(any(root.glob(f"*.slice/user-{uid}.slice")) for root in cgroup_roots()):
                return uid
    raise AssertionError("no free user ID")


def prepare_namespace(scratch):
    """Mounts, in the test's mount namespace, what a booted systemd system
    would have, and starts journald. Returns the journald process."""
    for directory in ("/run", "/home"):
        mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", directory)
    for directory in ("/run/systemd/system", RUNTIME_UNITS, "/run/user", "/run/log", "/run/lock"):
        Path(directory).mkdir(parents=True)
    # Where the user's manager sets up a service's mount namespace (systemd
    # 252's name, and 257's); on a booted system PID 1 has made it for its own
    # services.
    for directory in ("/run/systemd/unit-root", "/run/systemd/mount-rootfs"):
        Path(directory).mkdir(mode=0o700)
    # Persistent storage, because only that keeps a journal per user, which
    # journalctl --user reads; the kernel's messages are the host's business.
    dropins = Path("/run/systemd/journald.conf.d")
    dropins.mkdir()
    (dropins / "test.conf").write_text("[Journal]\nStorage=persistent\nReadKMsg=no\n")
    # As systemd-tmpfiles leaves it: every user reaches the journal of their own.
    logs = scratch / "log"
    (logs / "journal").mkdir(parents=True)
    (logs / "journal").chmod(0o2755)
    if Path("/var/log/journal").is_dir():
        mount("--bind", str(logs / "journal"), "/var/log/journal")
    else:
        logs.chmod(0o755)
        mount("--bind", str(logs), "/var/log")
    # Only the units that packages ship: the host's administrator enabled
    # audio and indexing services for every user, which a user of this test
    # does not need.
    empty = scratch / "empty-user-units"
    empty.mkdir()
    if Path("/etc/systemd/user").is_dir():
        mount("--bind", str(empty), "/etc/systemd/user")
    journald = subprocess.Popen(["/lib/systemd/systemd-journald"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: Path("/run/systemd/journal/stdout").exists(), MANAGER_WAIT, "journald's start")
    # What systemd-journal-flush.service does at boot: from now on to disk.
    subprocess.run(["journalctl", "--flush"], check=True, capture_output=True, timeout=MANAGER_WAIT)
    return journald


def add_user(scratch, uid):
    """The test user and its group, in the namespace's passwd and group files,
    with an empty home. Returns the home."""
    home = Path("/home") / USER_NAME
    etc = scratch / "etc"
    etc.mkdir()
    for name, line in (("passwd", f"{USER_NAME}:x:{uid}:{uid}:daywall tester:{home}:/bin/sh\n"),
                       ("group", f"{USER_NAME}:x:{uid}:\n")):
        (etc / name).write_text(Path(f"/etc/{name}").read_text() + line)
        mount("--bind", str(etc / name), f"/etc/{name}")
    home.mkdir()
    os.chown(home, uid, uid)
    return home


@dataclass
class Cgroups:
    """The user's cgroups in each hierarchy, in the test run's own slice."""
    uid: int

    def paths(self):
        relative = Path(SLICE) / f"user-{self.uid}.slice" / f"user@{self.uid}.service"
        return [root / relative for root in cgroup_roots()]

    def create(self):
        # What an earlier case left goes first.
        self.remove()
        for path in self.paths():
            path.mkdir(parents=True)
            # The manager creates, moves into and removes cgroups below its
            # own, as a delegated cgroup allows its owner.
            os.chown(path, self.uid, self.uid)
            for entry in path.iterdir():
                if entry.name in ("cgroup.procs", "cgroup.subtree_control", "cgroup.threads", "tasks",
                                  "notify_on_release", "cgroup.clone_children"):
                    os.chown(entry, self.uid, self.uid)

    def processes(self):
        found = set()
        for path in self.paths():
            if path.exists():
                for procs in path.rglob("cgroup.procs"):
                    found |= {int(pid) for pid in procs.read_text().split()}
        return found

    def end_processes(self):
        """SIGKILL to every process in the user's cgroups; whether there were any."""
        left = self.processes()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return left

    def remove(self):
        """Ends what is still running in the user's cgroups, then removes
        them, every cgroup below them and the run's slice, innermost first."""
        wait_until(lambda: not self.end_processes(), 10, f"the end of the processes in {self.paths()}")
        for path in self.paths():
            below = sorted((p for p in path.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts))
            for directory in [*below, path, path.parent, path.parent.parent]:
                if directory.exists():
                    directory.rmdir()


class LoggedOnUser:
    """A log-on of the test user: its manager, and the commands the user types
    in it."""

    def __init__(self, uid, home, cgroups):
        self.uid = uid
        self.home = home
        self.cgroups = cgroups
        self.runtime_dir = Path("/run/user") / str(uid)
        self.environment = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": str(home),
            "USER": USER_NAME,
            "LOGNAME": USER_NAME,
            "SHELL": "/bin/sh",
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.runtime_dir}/bus",
        }
        if "TZ" in os.environ:
            self.environment["TZ"] = os.environ["TZ"]
        self.manager = None
        self.logged_on = None

    def as_user(self, *command):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "--", *command]

    def log_on(self, wrapper=()):
        """Starts the user's manager in the user's cgroup, as pam_systemd and
        user@.service do at log-on, and waits until it has started up; started
        through wrapper (a command that runs its arguments) where one is given."""
        clear_runtime_dir(self.runtime_dir)
        self.runtime_dir.mkdir(mode=0o700)
        os.chown(self.runtime_dir, self.uid, self.uid)
        self.cgroups.create()
        procs = " ".join(str(path / "cgroup.procs") for path in self.cgroups.paths())
        self.logged_on = time.time()
        self.manager = subprocess.Popen(
            ["sh", "-c", f'for procs in {procs}; do echo $$ > "$procs"; done; exec "$@"', "sh",
             *wrapper, *self.as_user("/lib/systemd/systemd", "--user", "--log-target=journal")],
            env=self.environment, cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_until(self.running, MANAGER_WAIT, "the user manager's start")

    def running(self):
        state = self.systemctl("is-system-running", check=False).stdout.strip()
        return state in ("running", "degraded")

    def run(self, *command, check=True, env=None, timeout=60):
        result = subprocess.run(self.as_user(*command), env={**self.environment, **(env or {})}, cwd=self.home,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        if check:
            assert result.returncode == 0, (command, result.stdout, result.stderr)
        return result

    def systemctl(self, *args, check=True):
        return self.run("systemctl", "--user", *args, check=check)

    def show(self, unit, *properties):
        """The unit's properties as the manager has them."""
        out = self.systemctl("show", unit, *[f"--property={p}" for p in properties]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self, unit, since=None, identifier=None):
        """What the unit's processes logged since this log-on (or since), as
        the user reads it with journalctl --user: the lines in order, as
        bytes. The manager's own lines about the unit are left out. journald
        learns a line's unit from its process when it handles the line; a
        line whose process has ended by then (a short run, on a busy machine)
        carries no unit, only the identifier that the unit gives its output
        (SyslogIdentifier=), by which such lines are found too."""
        since = since or self.logged_on
        out = self.run("journalctl", "--user", "-o", "json", "--no-pager", f"--since=@{int(since)}").stdout
        lines = []
        for entry in map(json.loads, out.splitlines()):
            from_unit = entry.get("_SYSTEMD_USER_UNIT") == unit or (
                identifier is not None and entry.get("SYSLOG_IDENTIFIER") == identifier
                and "_SYSTEMD_USER_UNIT" not in entry)
            if from_unit and int(entry["__REALTIME_TIMESTAMP"]) >= since * 1e6:
                message = entry["MESSAGE"]
                lines.append(bytes(message) if isinstance(message, list) else message.encode())
        return lines

    def log_off(self):
        """Ends the manager, which stops its units, the user's bus and what
        the bus activated with them; then anything left in the user's
        cgroups, what the user's daemons left mounted in the runtime
        directory, and the directory."""
        if self.manager is not None:
            stop(self.manager, MANAGER_WAIT)
            self.manager = None
        # A process that waits on a FUSE mount whose daemon has ended is
        # released by unmounting it.
        if self.runtime_dir.exists():
            unmount_below(self.runtime_dir)
        self.cgroups.remove()
        clear_runtime_dir(self.runtime_dir)
