"""daywall.exe, the Windows build, run under Wine as a user would run it: the
log, the exit status, the store and the desktop wallpaper setting in the
registry. It reaches the stand-in portal through a CONNECT proxy on loopback,
named in HTTPS_PROXY, inside the test's own network namespace.

Two cases stay with the Linux build, as Wine 8 cannot show them: certificate
rejection (Wine's Schannel accepts any certificate, so an untrusted one would
pass here and prove nothing) and HTTP/2 (libcurl turns ALPN off under Wine, so
HTTP/1.1 is all it ever offers).

The runs started here come first (the log on the standard error they are
given); then the runs that Task Scheduler starts, with no standard error,
which log to daywall.log; then the task definition as Wine's own schtasks
takes it (its schedule is read from the file in test_windows_task.py)."""

import os
import re
import signal
import subprocess
import time
from pathlib import Path
from xml.etree import ElementTree

import pytest

from harness import (DEFAULT_HOSTS, DEFAULT_PAGE, IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET, IMAGE_URL,
                      PAGE_HOST, Run, first_run_entries, log_entries, page_with, request_target, store_files)
from locator_pages import PAGES_WITH_AN_ADDRESS, PAGES_WITHOUT_AN_ADDRESS
from portal import Reply
from task_xml import TASK, TASK_NS, task_text
from wine import EXE, WINE, WINE_PROXY, system_zone, windows_path

# What Windows itself provides; a DLL of the toolchain (libstdc++, libgcc,
# winpthreads) or of a library (libcurl, zlib) would have to ship beside it.
# (dbghelp.dll: Abseil's symbolizer, linked in where RE2 is built on Abseil.)
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll",
               "ws2_32.dll", "secur32.dll", "normaliz.dll", "wldap32.dll", "iphlpapi.dll", "shell32.dll",
               "ole32.dll", "gdi32.dll", "ntdll.dll", "dbghelp.dll"}

# Characters that no Windows file name holds: a name with one cannot even be
# examined, so the image counts as present and nothing is fetched.
REFUSED_IN_NAMES = set('"*:<>?|') | {chr(c) for c in range(1, 32)}


@pytest.fixture
def daywall_exe(workdir, wine_run_env, wine_proxy):
    """Runs daywall.exe under Wine in workdir."""

    def run(cwd=None, timeout=120):
        zone = system_zone()
        started = time.time()
        result = subprocess.run([WINE, EXE], cwd=cwd or workdir, env=wine_run_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        ended = time.time()
        assert result.stdout == b""
        return Run(result.returncode, result.stderr, log_entries(result.stderr, started, ended, zone),
                   started, ended)

    return run


def handed_over(directory, name):
    return windows_path(directory) + "/.data/" + name


def test_the_exe_is_windowed_and_imports_only_system_dlls():
    headers = subprocess.run(["objdump", "-p", EXE], capture_output=True, text=True, check=True).stdout
    assert re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)$", headers, re.MULTILINE)
    imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
    assert "kernel32.dll" in imported
    assert imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS


def test_first_run_stores_and_sets_the_image_and_a_second_run_reuses_it(portal, wine_proxy, daywall_exe, workdir,
                                                                      wine_wallpaper_setting, wine_wallpaper_cleared):
    wine_proxy.targets.clear()
    first = daywall_exe()
    assert (first.returncode, first.entries) == (0, first_run_entries())
    assert store_files(workdir) == [IMAGE_NAME]
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wine_wallpaper_setting() == handed_over(workdir, IMAGE_NAME)
    # With a standard error, the entries go there alone.
    assert not (workdir / LOG).exists()
    assert [r.target for r in portal.requests_to(IMAGE_HOST)] == [IMAGE_TARGET]
    # Through the proxy, to the portal's host names, one tunnel for each.
    assert wine_proxy.targets == ["www.bing.com:443", "cn.bing.com:443"]

    second = daywall_exe()
    assert (second.returncode, second.entries) == (0, [first_run_entries()[0],
                                                       "Image file already existed. skip download.", "Enjoy, bye."])
    assert len(portal.requests_to(PAGE_HOST)) == 2
    assert len(portal.requests_to(IMAGE_HOST)) == 1, "the second run must not fetch the image"
    assert wine_wallpaper_setting() == handed_over(workdir, IMAGE_NAME)


def test_the_log_is_stamped_in_the_local_time_of_the_system(portal, daywall_exe, wine_run_env):
    # A zone half an hour off whole hours, as the system's (in this test's
    # mount namespace only); the stamps are read in it.
    zone = "/usr/share/zoneinfo/Asia/Kolkata"
    subprocess.run(["mount", "--bind", zone, "/etc/localtime"], check=True)
    try:
        run = daywall_exe()
    finally:
        subprocess.run(["umount", "/etc/localtime"], check=True)
    assert (run.returncode, run.entries) == (0, first_run_entries())


def test_a_working_directory_and_a_file_name_beyond_ascii(portal, daywall_exe, tmp_path, wine_wallpaper_setting,
                                                          wine_wallpaper_cleared):
    odd = tmp_path / "Bilder für Jürgen ☀"
    odd.mkdir()
    name = "Café_☀_東京.jpg"
    portal.route(PAGE_HOST, "/", Reply(body=page_with(f"/th?id={name}".encode())))
    portal.route(IMAGE_HOST, request_target("/th?id=" + name.encode().decode("latin-1")), Reply(body=IMAGE_BYTES))
    run = daywall_exe(cwd=odd)
    assert (run.returncode, run.entries) == (0, first_run_entries(name, f"/th?id={name}"))
    assert (odd / ".data" / name).read_bytes() == IMAGE_BYTES
    assert wine_wallpaper_setting() == handed_over(odd, name)


def stored_name(name):
    # Bytes that are not UTF-8 reach Windows as U+FFFD, in the store and in the
    # path handed over alike.
    return name.decode("utf-8", "replace")


@pytest.mark.parametrize("case, page, address, name", PAGES_WITH_AN_ADDRESS,
                         ids=[c[0] for c in PAGES_WITH_AN_ADDRESS])
def test_the_locator_cases(portal, daywall_exe, workdir, wine_wallpaper_setting, wine_wallpaper_cleared, case,
                           page, address, name):
    portal.route(PAGE_HOST, "/", Reply(body=page))
    target = "/" + address.decode("latin-1")
    portal.route(IMAGE_HOST, request_target(target), Reply(body=IMAGE_BYTES))
    run = daywall_exe()
    assert run.returncode == 0, run.entries
    shown = name.decode("utf-8", "surrogateescape")
    found = f"Image URL found: {address.decode('utf-8', 'surrogateescape')}"
    if REFUSED_IN_NAMES & set(shown):
        assert run.entries == [found, "Image file already existed. skip download.", "Enjoy, bye."]
        assert portal.requests_to(IMAGE_HOST) == []
        assert store_files(workdir) == []
    else:
        assert run.entries == [found, f"Downloading image file to: ./.data/{shown}", "Enjoy, bye."]
        assert [r.target for r in portal.requests_to(IMAGE_HOST)] == [request_target(target)]
        assert store_files(workdir) == [stored_name(name)]
        assert (workdir / ".data" / stored_name(name)).read_bytes() == IMAGE_BYTES
    assert wine_wallpaper_setting() == handed_over(workdir, stored_name(name))


@pytest.mark.parametrize("case, page, status", PAGES_WITHOUT_AN_ADDRESS,
                         ids=[c[0] for c in PAGES_WITHOUT_AN_ADDRESS])
def test_a_page_without_a_usable_address_ends_the_run_and_touches_nothing(portal, daywall_exe, workdir,
                                                                         wine_wallpaper_setting,
                                                                         wine_wallpaper_cleared, case, page, status):
    portal.route(PAGE_HOST, "/", Reply(status=status, body=page))
    run = daywall_exe()
    assert (run.returncode, run.entries) == (1, ["Couldn't Find Image URL\nno image address with a file name on "
                                                 "the page at https://www.bing.com/"])
    assert store_files(workdir) is None
    assert portal.requests_to(IMAGE_HOST) == []
    assert wine_wallpaper_setting() == ""


MENDS = [
    # (case, the image's reply, the reason logged after the first two entries)
    ("status 404", Reply(status=404, body=b"<html>error page</html>"),
     f"Couln't Download Image\nGet {IMAGE_URL}: the server answered with status 404"),
    ("status 500", Reply(status=500, body=b"<html>error page</html>"),
     f"Couln't Download Image\nGet {IMAGE_URL}: the server answered with status 500"),
    # Schannel reports a TLS stream that ends without its closing alert, or is
    # reset, as a failure to receive; OpenSSL builds count the missing bytes.
    ("connection closed early", Reply(body=IMAGE_BYTES, cut_after=50000),
     "Couldn't Save Image\nFailure when receiving data from the peer"),
    ("connection reset", Reply(body=IMAGE_BYTES, cut_after=50000, reset=True),
     "Couldn't Save Image\nFailure when receiving data from the peer"),
]


@pytest.mark.parametrize("case, reply, reason", MENDS, ids=[c[0] for c in MENDS])
def test_a_failed_copy_leaves_nothing_and_a_later_run_mends_it(portal, daywall_exe, workdir, wine_wallpaper_setting,
                                                               wine_wallpaper_cleared, case, reply, reason):
    portal.route(IMAGE_HOST, IMAGE_TARGET, reply)
    run = daywall_exe()
    assert (run.returncode, run.entries) == (1, first_run_entries()[:2] + [reason])
    assert store_files(workdir) == []
    assert wine_wallpaper_setting() == ""

    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES))
    later = daywall_exe()
    assert (later.returncode, later.entries) == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wine_wallpaper_setting() == handed_over(workdir, IMAGE_NAME)


def test_a_run_killed_mid_copy_leaves_no_file_behind(portal, workdir, wine_run_env, wine_proxy):
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES, stall_after=50000))
    process = subprocess.Popen([WINE, EXE], cwd=workdir, env=wine_run_env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Until the bytes that arrived are in the store (bounded).
        for _ in range(600):
            files = list((workdir / ".data").glob("*")) if (workdir / ".data").exists() else []
            if files and files[0].stat().st_size == 50000:
                break
            time.sleep(0.1)
        else:
            pytest.fail(f"the 50000 bytes sent did not reach the store within 60 s: {files}")
        assert len(files) == 1 and files[0].name != IMAGE_NAME
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=60)
    # The Wine server closes the dead process's handles and so deletes the file.
    for _ in range(300):
        if store_files(workdir) == []:
            break
        time.sleep(0.1)
    else:
        pytest.fail(f"the killed run's file stayed for 30 s: {store_files(workdir)}")


# Schannel's credential flags (schannel.h).
REVOCATION_CHECK_CHAIN = 0x200
IGNORE_NO_REVOCATION_CHECK = 0x800
IGNORE_REVOCATION_OFFLINE = 0x1000


def test_schannel_checks_revocation_and_goes_on_where_no_answer_can_be_had(portal, workdir, wine_run_env, wine_proxy):
    # Wine's Schannel checks no revocation at all, so a run cannot show it
    # here; what can be shown is what daywall.exe asks Windows' Schannel for,
    # which Wine's Schannel traces for each TLS connection: the chain's
    # revocation checked (a certificate known to be revoked is refused), and
    # neither a missing answer nor revocation servers out of reach failing it.
    ran = subprocess.run([WINE, EXE], cwd=workdir, env={**wine_run_env, "WINEDEBUG": "-all,trace+secur32"},
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert ran.returncode == 0
    asked = [int(flags, 16) for flags in re.findall(rb"dwFlags = ([0-9a-f]+)", ran.stderr)]
    # One connection to each of the portal's hosts.
    assert len(asked) == 2, ran.stderr[-4000:]
    wanted = REVOCATION_CHECK_CHAIN | IGNORE_NO_REVOCATION_CHECK | IGNORE_REVOCATION_OFFLINE
    assert [flags & wanted for flags in asked] == [wanted, wanted], [hex(flags) for flags in asked]


def test_the_image_is_on_disk_before_it_gets_its_name(portal, workdir, wine_run_env, wine_proxy, tmp_path):
    # After a crash or a power cut, the image's name holds the whole image or
    # nothing: the file is flushed (FlushFileBuffers, which Wine makes an
    # fsync of the file) while it still has its temporary name. Seen from the
    # system calls of the run, which name each file's path at the moment.
    calls = tmp_path / "calls"
    ran = subprocess.run(["strace", "-f", "-qq", "--seccomp-bpf", "-y", "-e", "trace=fsync,fdatasync,sync_file_range",
                          "-o", str(calls), WINE, EXE], cwd=workdir, env=wine_run_env, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=300)
    assert ran.returncode == 0, ran
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    flushed = re.findall(r"^\d+ +\w+\(\d+<([^>]*)>", calls.read_text(), re.MULTILINE)
    store = str(workdir / ".data") + "/"
    assert [Path(path).name for path in flushed if path.startswith(store)] != [], flushed
    for path in flushed:
        if path.startswith(store):
            assert re.fullmatch(r"~daywall-\d+-\d+\.tmp", Path(path).name), flushed


@pytest.mark.parametrize("value, shown", [
    (b"/th?id=OHR/Picture.jpg", "th?id=OHR/Picture.jpg"),
    (b"/th?id=../../x.jpg", "th?id=../../x.jpg"),
    (b"/th?id=OHR\\Picture.jpg", "th?id=OHR\\Picture.jpg"),
    (b"/th?id=..\\..\\x.jpg", "th?id=..\\..\\x.jpg"),
    (b"/th?id=OHR\0Picture.jpg", "th?id=OHR\0Picture.jpg"),
], ids=["slash", "dot-dot", "backslash", "dot-dot with backslashes", "NUL byte"])
def test_a_name_that_is_not_a_plain_file_name_is_refused(portal, daywall_exe, workdir, wine_wallpaper_setting,
                                                         wine_wallpaper_cleared, value, shown):
    portal.route(PAGE_HOST, "/", Reply(body=page_with(value)))
    run = daywall_exe()
    assert (run.returncode, run.entries) == (1, [f"Image URL found: {shown}",
                                                 "Couldn't Create File\nthe image's name is not a plain file name"])
    assert portal.requests_to(IMAGE_HOST) == []
    assert sorted(p.name for p in workdir.parent.iterdir() if p.name != "config") == ["work"]
    assert store_files(workdir) == []
    assert wine_wallpaper_setting() == ""


def test_a_store_path_that_is_a_file_ends_the_run(portal, daywall_exe, workdir, wine_wallpaper_setting,
                                                  wine_wallpaper_cleared):
    (workdir / ".data").write_bytes(b"not a directory")
    run = daywall_exe()
    assert run.returncode == 1
    assert run.entries[0] == first_run_entries()[0]
    prefix = "Error finding directory:\nstat ./.data/: "
    assert run.entries[1].startswith(prefix), run.entries
    # The system's own message, in English, without its closing line break.
    assert re.fullmatch(r"[A-Z][ -~]*\S", run.entries[1][len(prefix):]), run.entries
    assert len(run.entries) == 2
    assert (workdir / ".data").read_bytes() == b"not a directory"
    assert portal.requests_to(IMAGE_HOST) == []
    assert wine_wallpaper_setting() == ""


@pytest.mark.parametrize("stderr", ["closed", "reader gone"])
@pytest.mark.parametrize("page, status", [(DEFAULT_PAGE, 0), (b"no image here", 1)], ids=["found", "not found"])
def test_without_a_usable_standard_error_the_exit_status_stays(portal, workdir, wine_run_env, wine_proxy, stderr, page,
                                                               status):
    portal.route(PAGE_HOST, "/", Reply(body=page))
    read_end, write_end = os.pipe()
    os.close(read_end)
    options = {"stderr": write_end} if stderr == "reader gone" else {"stderr": subprocess.DEVNULL,
                                                                      "preexec_fn": lambda: os.close(2)}
    result = subprocess.run([WINE, EXE], cwd=workdir, env=wine_run_env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, timeout=120, **options)
    os.close(write_end)
    assert result.returncode == status
    if status == 0:
        assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES


def test_a_run_before_the_network_fails_and_the_next_run_stores_the_image(portal, daywall_exe, workdir, wine_run_env,
                                                                          hosts, wine_wallpaper_setting,
                                                                          wine_wallpaper_cleared):
    # No name service for the portal yet, as on a log-on before Wi-Fi is up.
    hosts("127.0.0.1 localhost\n::1 localhost\n")
    wine_run_env.pop("HTTPS_PROXY")
    early = daywall_exe()
    assert early.returncode == 1
    assert early.entries == ["Get https://www.bing.com/: Could not resolve host: www.bing.com"], early.entries
    assert store_files(workdir) is None
    assert wine_wallpaper_setting() == ""

    # The network is up: the run its trigger starts finds nothing in the way.
    hosts(DEFAULT_HOSTS)
    wine_run_env["HTTPS_PROXY"] = WINE_PROXY
    later = daywall_exe()
    assert (later.returncode, later.entries) == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wine_wallpaper_setting() == handed_over(workdir, IMAGE_NAME)


# ------------------------------------------------------------------ runs without a standard error

LOG = "daywall.log"
# Entries of an earlier run, in a log just past its limit of 1 MiB.
FULL_LOG = b"2026/12/14 08:00:00 Enjoy, bye.\n" * (1024 * 1024 // 32 + 1)


@pytest.fixture
def task_run(wine_run_env, stand_in_schtasks, workdir, wine_proxy):
    """Runs daywall.exe in workdir as Task Scheduler does, with no standard
    error: registered as a task and started by the stand-in schtasks, which
    waits for it here. Gives the exit status and the log file's entries."""
    definition = workdir.parent / "task.xml"
    definition.write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<Task xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task"><Actions Context="Author"><Exec>
<Command>{windows_path(EXE)}</Command><WorkingDirectory>{windows_path(workdir)}</WorkingDirectory>
</Exec></Actions></Task>
""")

    def schtasks(*args, **env):
        return subprocess.run([WINE, str(stand_in_schtasks), *args], env={**wine_run_env, **env},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    assert schtasks("/Create", "/XML", windows_path(definition), "/TN", "daywall test", "/F").returncode == 0

    def run(earlier=b""):
        """The exit status, and the entries that the run added to a log that
        held earlier before it (None where the log is no file)."""
        zone = system_zone()
        started = time.time()
        status = schtasks("/Run", "/TN", "daywall test", DAYWALL_STAND_IN_WAIT="1").returncode
        ended = time.time()
        log = workdir / LOG
        if not log.is_file():
            return status, None
        text = log.read_bytes()
        assert text.startswith(earlier)
        return status, log_entries(text[len(earlier):], started, ended, zone)

    return run


def test_a_run_without_standard_error_logs_to_daywall_log_and_the_next_run_appends(portal, task_run, workdir,
                                                                                   wine_wallpaper_setting,
                                                                                   wine_wallpaper_cleared):
    assert task_run() == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wine_wallpaper_setting() == handed_over(workdir, IMAGE_NAME)
    earlier = (workdir / LOG).read_bytes()
    assert task_run(earlier) == (0, [first_run_entries()[0], "Image file already existed. skip download.",
                                     "Enjoy, bye."])
    # The log is the working directory's, never the store's.
    assert store_files(workdir) == [IMAGE_NAME]
    assert not (workdir / (LOG + ".old")).exists()


def test_a_log_past_1_mib_is_kept_as_the_old_log_once_and_a_new_one_begins(portal, task_run, workdir):
    (workdir / LOG).write_bytes(FULL_LOG)
    (workdir / (LOG + ".old")).write_bytes(b"2026/12/01 08:00:00 Enjoy, bye.\n")
    assert task_run() == (0, first_run_entries())
    assert (workdir / (LOG + ".old")).read_bytes() == FULL_LOG
    # Well below the limit now: the next run adds to it.
    status, entries = task_run((workdir / LOG).read_bytes())
    assert (status, len(entries)) == (0, 3)
    assert (workdir / (LOG + ".old")).read_bytes() == FULL_LOG


def unwritable_log(workdir, kind):
    if kind == "a folder":
        (workdir / LOG).mkdir()
    elif kind == "on a full disk":
        (workdir / LOG).symlink_to("/dev/full")
    else:
        # A log past its limit whose old one cannot be replaced: entries go on
        # being added to the log itself.
        (workdir / LOG).write_bytes(FULL_LOG)
        (workdir / (LOG + ".old")).mkdir()


@pytest.mark.parametrize("kind", ["a folder", "on a full disk", "past 1 MiB, its old log a folder"])
@pytest.mark.parametrize("page, status", [(DEFAULT_PAGE, 0), (b"no image here", 1)], ids=["found", "not found"])
def test_a_log_that_cannot_be_written_changes_nothing_else(portal, task_run, workdir, wine_wallpaper_setting,
                                                           wine_wallpaper_cleared, kind, page, status):
    portal.route(PAGE_HOST, "/", Reply(body=page))
    unwritable_log(workdir, kind)
    ran, entries = task_run(FULL_LOG if kind.startswith("past") else b"")
    assert ran == status
    if status == 0:
        assert store_files(workdir) == [IMAGE_NAME]
        assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
        assert wine_wallpaper_setting() == handed_over(workdir, IMAGE_NAME)
    else:
        assert store_files(workdir) is None
        assert wine_wallpaper_setting() == ""
    if kind.startswith("past"):
        assert entries[-1] == "Enjoy, bye." if status == 0 else entries[-1].startswith("Couldn't Find Image URL")
    else:
        assert entries is None


# ------------------------------------------------------------------ the task under Wine's schtasks

def test_the_task_registers_with_wines_schtasks_and_keeps_its_settings(wine_env):
    # What Wine 8 can show: its schtasks takes the file (well-formed, a Task
    # whose settings hold valid values) and its Task Scheduler stores the
    # settings it knows, read back here from where it keeps the definition
    # (Wine's schtasks has no /Query). It drops the triggers, the action and
    # RestartOnFailure (its trigger and action readers are stubs) and cannot
    # run a registered task (its SchRpcRun is a stub), so the schedule is
    # checked from the file (test_windows_task.py).
    stored = Path(wine_env["WINEPREFIX"]) / "drive_c" / "windows" / "system32" / "tasks" / "daywall"

    def schtasks(*args):
        return subprocess.run([WINE, "schtasks", *args], env=wine_env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    created = schtasks("/Create", "/XML", windows_path(TASK), "/TN", "daywall")
    assert created.returncode == 0, created
    try:
        settings = ElementTree.fromstring(stored.read_text(encoding="utf-8-sig")).find("t:Settings", TASK_NS)
        assert {name: task_text(settings, f"t:{name}") for name in (
            "StartWhenAvailable", "RunOnlyIfNetworkAvailable", "MultipleInstancesPolicy", "ExecutionTimeLimit",
            "Enabled")} == {"StartWhenAvailable": "true", "RunOnlyIfNetworkAvailable": "true",
                            "MultipleInstancesPolicy": "IgnoreNew", "ExecutionTimeLimit": "PT1H",
                            "Enabled": "true"}
    finally:
        assert schtasks("/Delete", "/TN", "daywall", "/F").returncode == 0
    assert not stored.exists()
