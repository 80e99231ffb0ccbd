"""daywall.exe, the Windows build, run under Wine as a user would run it: the
log, the exit status, the store and the desktop wallpaper setting in the
registry. It reaches the stand-in portal through a CONNECT proxy on loopback,
named in HTTPS_PROXY, inside the test's own network namespace.

Two cases stay with the Linux build, as Wine 8 cannot show them: certificate
rejection (Wine's Schannel accepts any certificate, so an untrusted one would
pass here and prove nothing) and HTTP/2 (libcurl turns ALPN off under Wine, so
HTTP/1.1 is all it ever offers)."""

import os
import re
import shutil
import signal
import subprocess
import time
import zoneinfo
from pathlib import Path
from xml.etree import ElementTree

import pytest

from harness import (DEFAULT_HOSTS, DEFAULT_PAGE, IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET, PAGE_HOST, Run,
                      first_run_entries, log_entries, page_with, request_target, store_files)
from portal import ConnectProxy, Reply
from test_locator import FOUND, NOT_FOUND

EXE = os.environ.get("DAYWALL_EXE", str(Path(__file__).resolve().parents[2] / "build" / "windows" / "daywall.exe"))
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PROXY_PORT = 3128
IMAGE_URL = "https://cn.bing.com" + IMAGE_TARGET

# What Windows itself provides; a DLL of the toolchain (libstdc++, libgcc,
# winpthreads) or of a library (libcurl, zlib) would have to ship beside it.
# (dbghelp.dll: Abseil's symbolizer, linked in where RE2 is built on Abseil.)
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll",
               "ws2_32.dll", "secur32.dll", "normaliz.dll", "wldap32.dll", "iphlpapi.dll", "shell32.dll",
               "ole32.dll", "gdi32.dll", "ntdll.dll", "dbghelp.dll"}

# Characters that no Windows file name holds: a name with one cannot even be
# examined, so the image counts as present and nothing is fetched.
REFUSED_IN_NAMES = set('"*:<>?|') | {chr(c) for c in range(1, 32)}


@pytest.fixture(scope="session")
def wine_env(namespace, tmp_path_factory):
    """A Wine prefix of its own for the session, created once, its server kept
    running until the session ends, however it ends (or 5 minutes after its
    last run, should pytest itself be killed), then removed."""
    environment = {
        "PATH": "/usr/bin:/bin",
        "HOME": str(tmp_path_factory.mktemp("wine-home")),
        "WINEPREFIX": str(tmp_path_factory.mktemp("wine") / "prefix"),
        "WINEDEBUG": "-all",
        # Wine takes Unix file names in the locale's character set: UTF-8, as
        # the test's own paths are.
        "LC_ALL": "C.UTF-8",
        # No Mono or Gecko installer prompts while the prefix is made.
        "WINEDLLOVERRIDES": "mscoree=;mshtml=",
    }
    # Started apart with no output of ours, so that no run's pipes are held
    # open by the server or by the services that the prefix starts.
    quiet = {"env": environment, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    try:
        subprocess.run([WINE, "wineboot", "--init"], check=True, timeout=300, **quiet)
        subprocess.run([WINESERVER, "--wait"], timeout=300, **quiet)
        # Booted once more on a made prefix, as a user's machine is, so that its
        # services (the Task Scheduler among them) run.
        subprocess.run([WINESERVER, "--persistent=300"], check=True, timeout=60, **quiet)
        subprocess.run([WINE, "wineboot"], check=True, timeout=300, **quiet)
        yield environment
    finally:
        # Also where the prefix could not be made: no server outlives the session.
        subprocess.run([WINESERVER, "--kill"], timeout=60, **quiet)
        subprocess.run([WINESERVER, "--wait"], timeout=60, **quiet)
        # Some 700 MB, mostly copies of Wine's own DLLs.
        shutil.rmtree(environment["WINEPREFIX"], ignore_errors=True)


@pytest.fixture(scope="session")
def proxy(namespace):
    return ConnectProxy(PROXY_PORT)


@pytest.fixture(scope="session")
def stand_in_schtasks(tmp_path_factory):
    """The test's own schtasks.exe (stand_in_schtasks.c), cross-built: it keeps
    the task definitions it is given in "tasks" beside itself and runs a task
    as Task Scheduler does, where Wine's own schtasks cannot."""
    built = tmp_path_factory.mktemp("stand-in") / "schtasks.exe"
    subprocess.run(["x86_64-w64-mingw32-gcc", "-municode", "-O2", "-Wall", "-Werror", "-o", str(built),
                    str(Path(__file__).with_name("stand_in_schtasks.c"))], check=True, timeout=300)
    return built


def system_zone():
    """The system's time zone, which Wine gives Windows programs. TZ is left
    out of their environment: the C runtime of Windows would read a zone name
    such as Asia/Tokyo as UTC."""
    with open("/etc/localtime", "rb") as file:
        return zoneinfo.ZoneInfo.from_file(file)


@pytest.fixture
def run_env(wine_env, base_env):
    environment = {**base_env, **wine_env, "HTTPS_PROXY": f"http://127.0.0.1:{PROXY_PORT}"}
    environment.pop("TZ", None)
    return environment


@pytest.fixture
def daywall_exe(workdir, run_env, proxy):
    """Runs daywall.exe under Wine in workdir."""

    def run(cwd=None, timeout=120):
        zone = system_zone()
        started = time.time()
        result = subprocess.run([WINE, EXE], cwd=cwd or workdir, env=run_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        ended = time.time()
        assert result.stdout == b""
        return Run(result.returncode, result.stderr, log_entries(result.stderr, started, ended, zone),
                   started, ended)

    return run


@pytest.fixture
def wallpaper_setting(run_env, tmp_path):
    """The desktop wallpaper as the current user's registry holds it, or None.
    Exported rather than queried: reg query prints in the console's code page,
    which has no room for most of the world's characters; the export is UTF-16."""

    def read():
        exported = tmp_path / "desktop.reg"
        reg("export", r"HKCU\Control Panel\Desktop", windows_path(exported), "/y", env=run_env)
        text = exported.read_bytes().decode("utf-16")
        exported.unlink()
        match = re.search(r'^"Wallpaper"="((?:[^"\\]|\\.)*)"\r?$', text, re.MULTILINE)
        return re.sub(r"\\(.)", r"\1", match.group(1)) if match else None

    return read


@pytest.fixture
def clear_wallpaper(run_env):
    reg("add", r"HKCU\Control Panel\Desktop", "/v", "Wallpaper", "/t", "REG_SZ", "/d", "", "/f", env=run_env)


def reg(*args, env):
    """Wine's reg.exe; a failure shows what it printed."""
    ran = subprocess.run([WINE, "reg", *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert ran.returncode == 0, ran
    return ran


def windows_path(path):
    """The path as Windows reports it under Wine: the root is drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def handed_over(directory, name):
    return windows_path(directory) + "/.data/" + name


def test_the_exe_is_windowed_and_imports_only_system_dlls():
    headers = subprocess.run(["objdump", "-p", EXE], capture_output=True, text=True, check=True).stdout
    assert re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)$", headers, re.MULTILINE)
    imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
    assert "kernel32.dll" in imported
    assert imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS


def test_first_run_stores_and_sets_the_image_and_a_second_run_reuses_it(portal, proxy, daywall_exe, workdir,
                                                                      wallpaper_setting, clear_wallpaper):
    proxy.targets.clear()
    first = daywall_exe()
    assert (first.returncode, first.entries) == (0, first_run_entries())
    assert store_files(workdir) == [IMAGE_NAME]
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wallpaper_setting() == handed_over(workdir, IMAGE_NAME)
    # With a standard error, the entries go there alone.
    assert not (workdir / LOG).exists()
    assert [r.target for r in portal.requests_to(IMAGE_HOST)] == [IMAGE_TARGET]
    # Through the proxy, to the portal's host names, one tunnel for each.
    assert proxy.targets == ["www.bing.com:443", "cn.bing.com:443"]

    second = daywall_exe()
    assert (second.returncode, second.entries) == (0, [first_run_entries()[0],
                                                       "Image file already existed. skip download.", "Enjoy, bye."])
    assert len(portal.requests_to(PAGE_HOST)) == 2
    assert len(portal.requests_to(IMAGE_HOST)) == 1, "the second run must not fetch the image"
    assert wallpaper_setting() == handed_over(workdir, IMAGE_NAME)


def test_the_log_is_stamped_in_the_local_time_of_the_system(portal, daywall_exe, run_env):
    # A zone half an hour off whole hours, as the system's (in this test's
    # mount namespace only); the stamps are read in it.
    zone = "/usr/share/zoneinfo/Asia/Kolkata"
    subprocess.run(["mount", "--bind", zone, "/etc/localtime"], check=True)
    try:
        run = daywall_exe()
    finally:
        subprocess.run(["umount", "/etc/localtime"], check=True)
    assert (run.returncode, run.entries) == (0, first_run_entries())


def test_a_working_directory_and_a_file_name_beyond_ascii(portal, daywall_exe, tmp_path, wallpaper_setting,
                                                          clear_wallpaper):
    odd = tmp_path / "Bilder für Jürgen ☀"
    odd.mkdir()
    name = "Café_☀_東京.jpg"
    portal.route(PAGE_HOST, "/", Reply(body=page_with(f"/th?id={name}".encode())))
    portal.route(IMAGE_HOST, request_target("/th?id=" + name.encode().decode("latin-1")), Reply(body=IMAGE_BYTES))
    run = daywall_exe(cwd=odd)
    assert (run.returncode, run.entries) == (0, first_run_entries(name, f"/th?id={name}"))
    assert (odd / ".data" / name).read_bytes() == IMAGE_BYTES
    assert wallpaper_setting() == handed_over(odd, name)


def stored_name(name):
    # Bytes that are not UTF-8 reach Windows as U+FFFD, in the store and in the
    # path handed over alike.
    return name.decode("utf-8", "replace")


@pytest.mark.parametrize("case, page, address, name", FOUND, ids=[c[0] for c in FOUND])
def test_the_locator_cases(portal, daywall_exe, workdir, wallpaper_setting, clear_wallpaper, case, page, address,
                           name):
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
    assert wallpaper_setting() == handed_over(workdir, stored_name(name))


@pytest.mark.parametrize("case, page, status", NOT_FOUND, ids=[c[0] for c in NOT_FOUND])
def test_a_page_without_a_usable_address_ends_the_run_and_touches_nothing(portal, daywall_exe, workdir,
                                                                         wallpaper_setting, clear_wallpaper, case,
                                                                         page, status):
    portal.route(PAGE_HOST, "/", Reply(status=status, body=page))
    run = daywall_exe()
    assert (run.returncode, run.entries) == (1, ["Couldn't Find Image URL\nno image address with a file name on "
                                                 "the page at https://www.bing.com/"])
    assert store_files(workdir) is None
    assert portal.requests_to(IMAGE_HOST) == []
    assert wallpaper_setting() == ""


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
def test_a_failed_copy_leaves_nothing_and_a_later_run_mends_it(portal, daywall_exe, workdir, wallpaper_setting,
                                                               clear_wallpaper, case, reply, reason):
    portal.route(IMAGE_HOST, IMAGE_TARGET, reply)
    run = daywall_exe()
    assert (run.returncode, run.entries) == (1, first_run_entries()[:2] + [reason])
    assert store_files(workdir) == []
    assert wallpaper_setting() == ""

    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES))
    later = daywall_exe()
    assert (later.returncode, later.entries) == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wallpaper_setting() == handed_over(workdir, IMAGE_NAME)


def test_a_run_killed_mid_copy_leaves_no_file_behind(portal, workdir, run_env, proxy):
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES, stall_after=50000))
    process = subprocess.Popen([WINE, EXE], cwd=workdir, env=run_env, stdin=subprocess.DEVNULL,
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


def test_schannel_checks_revocation_and_goes_on_where_no_answer_can_be_had(portal, workdir, run_env, proxy):
    # Wine's Schannel checks no revocation at all, so a run cannot show it
    # here; what can be shown is what daywall.exe asks Windows' Schannel for,
    # which Wine's Schannel traces for each TLS connection: the chain's
    # revocation checked (a certificate known to be revoked is refused), and
    # neither a missing answer nor revocation servers out of reach failing it.
    ran = subprocess.run([WINE, EXE], cwd=workdir, env={**run_env, "WINEDEBUG": "-all,trace+secur32"},
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert ran.returncode == 0
    asked = [int(flags, 16) for flags in re.findall(rb"dwFlags = ([0-9a-f]+)", ran.stderr)]
    # One connection to each of the portal's hosts.
    assert len(asked) == 2, ran.stderr[-4000:]
    wanted = REVOCATION_CHECK_CHAIN | IGNORE_NO_REVOCATION_CHECK | IGNORE_REVOCATION_OFFLINE
    assert [flags & wanted for flags in asked] == [wanted, wanted], [hex(flags) for flags in asked]


def test_the_image_is_on_disk_before_it_gets_its_name(portal, workdir, run_env, proxy, tmp_path):
    # After a crash or a power cut, the image's name holds the whole image or
    # nothing: the file is flushed (FlushFileBuffers, which Wine makes an
    # fsync of the file) while it still has its temporary name. Seen from the
    # system calls of the run, which name each file's path at the moment.
    calls = tmp_path / "calls"
    ran = subprocess.run(["strace", "-f", "-qq", "--seccomp-bpf", "-y", "-e", "trace=fsync,fdatasync,sync_file_range",
                          "-o", str(calls), WINE, EXE], cwd=workdir, env=run_env, stdin=subprocess.DEVNULL,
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
def test_a_name_that_is_not_a_plain_file_name_is_refused(portal, daywall_exe, workdir, wallpaper_setting,
                                                         clear_wallpaper, value, shown):
    portal.route(PAGE_HOST, "/", Reply(body=page_with(value)))
    run = daywall_exe()
    assert (run.returncode, run.entries) == (1, [f"Image URL found: {shown}",
                                                 "Couldn't Create File\nthe image's name is not a plain file name"])
    assert portal.requests_to(IMAGE_HOST) == []
    assert sorted(p.name for p in workdir.parent.iterdir() if p.name != "config") == ["work"]
    assert store_files(workdir) == []
    assert wallpaper_setting() == ""


def test_a_store_path_that_is_a_file_ends_the_run(portal, daywall_exe, workdir, wallpaper_setting,
                                                  clear_wallpaper):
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
    assert wallpaper_setting() == ""


@pytest.mark.parametrize("stderr", ["closed", "reader gone"])
@pytest.mark.parametrize("page, status", [(DEFAULT_PAGE, 0), (b"no image here", 1)], ids=["found", "not found"])
def test_without_a_usable_standard_error_the_exit_status_stays(portal, workdir, run_env, proxy, stderr, page,
                                                               status):
    portal.route(PAGE_HOST, "/", Reply(body=page))
    read_end, write_end = os.pipe()
    os.close(read_end)
    options = {"stderr": write_end} if stderr == "reader gone" else {"stderr": subprocess.DEVNULL,
                                                                      "preexec_fn": lambda: os.close(2)}
    result = subprocess.run([WINE, EXE], cwd=workdir, env=run_env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, timeout=120, **options)
    os.close(write_end)
    assert result.returncode == status
    if status == 0:
        assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES


LOG = "daywall.log"
# Entries of an earlier run, in a log just past its limit of 1 MiB.
FULL_LOG = b"2026/12/14 08:00:00 Enjoy, bye.\n" * (1024 * 1024 // 32 + 1)


@pytest.fixture
def task_run(run_env, stand_in_schtasks, workdir, proxy):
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
        return subprocess.run([WINE, str(stand_in_schtasks), *args], env={**run_env, **env},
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
                                                                                   wallpaper_setting,
                                                                                   clear_wallpaper):
    assert task_run() == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wallpaper_setting() == handed_over(workdir, IMAGE_NAME)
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
def test_a_log_that_cannot_be_written_changes_nothing_else(portal, task_run, workdir, wallpaper_setting,
                                                           clear_wallpaper, kind, page, status):
    portal.route(PAGE_HOST, "/", Reply(body=page))
    unwritable_log(workdir, kind)
    ran, entries = task_run(FULL_LOG if kind.startswith("past") else b"")
    assert ran == status
    if status == 0:
        assert store_files(workdir) == [IMAGE_NAME]
        assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
        assert wallpaper_setting() == handed_over(workdir, IMAGE_NAME)
    else:
        assert store_files(workdir) is None
        assert wallpaper_setting() == ""
    if kind.startswith("past"):
        assert entries[-1] == "Enjoy, bye." if status == 0 else entries[-1].startswith("Couldn't Find Image URL")
    else:
        assert entries is None


TASK = Path(__file__).resolve().parents[2] / "packaging" / "windows" / "daywall-task.xml"
TASK_NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
MINUTE, HOUR, DAY = 60, 3600, 86400


def duration_seconds(text):
    """An XML duration of days, hours, minutes and seconds (PT1H, P1DT2M...)."""
    assert text is not None, "no duration"
    match = re.fullmatch(r"P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?", text)
    assert match and text not in ("P", "PT"), text
    days, hours, minutes, seconds = (int(part or 0) for part in match.groups())
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds


def text(element, path, default=None):
    found = element.find(path, TASK_NS)
    return default if found is None else found.text.strip()


def local_name(element):
    return element.tag.split("}")[1]


@pytest.fixture(scope="module")
def task():
    return ElementTree.parse(TASK).getroot()


def triggers_of(task, kind):
    found = [trigger for trigger in task.find("t:Triggers", TASK_NS) if local_name(trigger) == kind]
    for trigger in found:
        assert text(trigger, "t:Enabled", "true") == "true"
        assert text(trigger, "t:EndBoundary") is None, "the task must not stop one day"
    return found


def daily_starts(task):
    """The scheduled runs of a day: (seconds after local midnight, random
    delay in seconds) of each daily calendar trigger."""
    starts = []
    for trigger in triggers_of(task, "CalendarTrigger"):
        assert [local_name(child) for child in trigger if local_name(child).startswith("Schedule")] == [
            "ScheduleByDay"]
        assert text(trigger, "t:ScheduleByDay/t:DaysInterval") == "1"
        assert trigger.find("t:Repetition", TASK_NS) is None
        # A time with no zone is the computer's local time, wherever it is.
        moment = re.fullmatch(r"\d{4}-\d{2}-\d{2}T(\d{2}):(\d{2}):(\d{2})", text(trigger, "t:StartBoundary"))
        assert moment, text(trigger, "t:StartBoundary")
        hours, minutes, seconds = map(int, moment.groups())
        starts.append((hours * HOUR + minutes * MINUTE + seconds, duration_seconds(text(trigger, "t:RandomDelay"))))
    return sorted(starts)


def test_the_task_runs_at_log_on_without_a_random_delay(task):
    # The day's image is on screen within about two minutes of log-on: a
    # moment for the desktop, then the run, which takes seconds. Log-ons are
    # spread across users by themselves.
    [logon] = triggers_of(task, "LogonTrigger")
    assert duration_seconds(text(logon, "t:Delay")) <= 90
    assert text(logon, "t:RandomDelay") is None


def test_the_task_brings_a_new_image_within_three_and_a_half_hours_for_8_requests_a_day(task):
    starts = daily_starts(task)
    # Every 3 hours at the same local times, each put off by up to 30
    # minutes: the page requests of all users, who share these times, are
    # spread over half an hour.
    assert [start for start, _ in starts] == [hour * HOUR for hour in range(0, 24, 3)]
    assert {delay for _, delay in starts} == {30 * MINUTE}
    # The portal publishes at a moment of its own: for each minute of the day,
    # the latest a scheduled run can start after it (while the user is logged
    # on; a run missed while the computer slept starts when it wakes).
    latest = max(min((start - published) % DAY + delay for start, delay in starts)
                 for published in range(0, DAY, MINUTE))
    assert latest <= 3.5 * HOUR
    settings = task.find("t:Settings", TASK_NS)
    assert text(settings, "t:StartWhenAvailable") == "true"


def test_the_task_runs_again_when_a_network_connects_and_retries_are_bounded(task):
    # A log-on or a resume before the network: the run fails (or, with no
    # network at all, does not start), and the network's coming up starts it
    # again, after a moment for the name service.
    [connected] = triggers_of(task, "EventTrigger")
    assert duration_seconds(text(connected, "t:Delay")) <= 60
    query = ElementTree.fromstring(text(connected, "t:Subscription"))
    [select] = query.findall("Query/Select")
    assert select.get("Path") == "Microsoft-Windows-NetworkProfile/Operational"
    assert re.fullmatch(r"\*\[System\[Provider\[@Name='Microsoft-Windows-NetworkProfile'\] and EventID=10000\]\]",
                        select.text), select.text
    settings = task.find("t:Settings", TASK_NS)
    # Task Scheduler may or may not count exit status 1 as a failure to
    # restart; where it does, a few tries minutes apart, never a loop.
    restart = settings.find("t:RestartOnFailure", TASK_NS)
    if restart is not None:
        assert 1 <= int(text(restart, "t:Count")) <= 3
        assert duration_seconds(text(restart, "t:Interval")) >= 5 * MINUTE
    # Triggers that come together start one run; a run held by a silent
    # server is ended, so that it does not keep every later run away.
    assert text(settings, "t:MultipleInstancesPolicy") == "IgnoreNew"
    assert 0 < duration_seconds(text(settings, "t:ExecutionTimeLimit")) <= HOUR
    assert text(settings, "t:RunOnlyIfNetworkAvailable") == "true"
    assert text(settings, "t:Enabled", "true") == "true"


# Settings whose default (Task Scheduler schema 1.2) would keep runs from
# starting or end them: (the element under Settings, the value that lets the
# runs go, Task Scheduler's default where the element is left out).
RUNS_GO = [
    ("DisallowStartIfOnBatteries", "false", "true"),
    ("StopIfGoingOnBatteries", "false", "true"),
    ("AllowStartOnDemand", "true", "true"),
    ("Enabled", "true", "true"),
    ("RunOnlyIfIdle", "false", "false"),
    ("IdleSettings/StopOnIdleEnd", "false", "true"),
    ("DisallowStartOnRemoteAppSession", "false", "false"),
]


@pytest.mark.parametrize("setting, needed, default", RUNS_GO, ids=[row[0] for row in RUNS_GO])
def test_no_setting_keeps_the_runs_from_starting(task, setting, needed, default):
    # A laptop on battery, a run started on demand (install.cmd, refresh.cmd),
    # a user at the keyboard, a remote session: each run starts and goes on.
    settings = task.find("t:Settings", TASK_NS)
    path = "/".join(f"t:{part}" for part in setting.split("/"))
    assert text(settings, path, default) == needed


def test_the_task_runs_daywall_in_its_folder_in_the_users_session(task):
    # In the user's own session, where the desktop is; daywall.exe where
    # install.cmd puts it, started in that folder, without arguments.
    assert text(task, "t:Principals/t:Principal/t:LogonType") == "InteractiveToken"
    actions = task.find("t:Actions", TASK_NS)
    assert [local_name(action) for action in actions] == ["Exec"]
    assert text(actions, "t:Exec/t:Command") == r"%LOCALAPPDATA%\daywall\daywall.exe"
    assert text(actions, "t:Exec/t:WorkingDirectory") == r"%LOCALAPPDATA%\daywall"
    assert text(actions, "t:Exec/t:Arguments") is None


def test_a_run_before_the_network_fails_and_the_next_run_stores_the_image(portal, daywall_exe, workdir, run_env,
                                                                          hosts, wallpaper_setting,
                                                                          clear_wallpaper):
    # No name service for the portal yet, as on a log-on before Wi-Fi is up.
    hosts("127.0.0.1 localhost\n::1 localhost\n")
    run_env.pop("HTTPS_PROXY")
    early = daywall_exe()
    assert early.returncode == 1
    assert early.entries == ["Get https://www.bing.com/: Could not resolve host: www.bing.com"], early.entries
    assert store_files(workdir) is None
    assert wallpaper_setting() == ""

    # The network is up: the run its trigger starts finds nothing in the way.
    hosts(DEFAULT_HOSTS)
    run_env["HTTPS_PROXY"] = f"http://127.0.0.1:{PROXY_PORT}"
    later = daywall_exe()
    assert (later.returncode, later.entries) == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    assert wallpaper_setting() == handed_over(workdir, IMAGE_NAME)


def test_the_task_registers_with_wines_schtasks_and_keeps_its_settings(wine_env):
    # What Wine 8 can show: its schtasks takes the file (well-formed, a Task
    # whose settings hold valid values) and its Task Scheduler stores the
    # settings it knows, read back here from where it keeps the definition
    # (Wine's schtasks has no /Query). It drops the triggers, the action and
    # RestartOnFailure (its trigger and action readers are stubs) and cannot
    # run a registered task (its SchRpcRun is a stub), so the schedule is
    # checked from the file above.
    stored = Path(wine_env["WINEPREFIX"]) / "drive_c" / "windows" / "system32" / "tasks" / "daywall"

    def schtasks(*args):
        return subprocess.run([WINE, "schtasks", *args], env=wine_env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    created = schtasks("/Create", "/XML", windows_path(TASK), "/TN", "daywall")
    assert created.returncode == 0, created
    try:
        settings = ElementTree.fromstring(stored.read_text(encoding="utf-8-sig")).find("t:Settings", TASK_NS)
        assert {name: text(settings, f"t:{name}") for name in (
            "StartWhenAvailable", "RunOnlyIfNetworkAvailable", "MultipleInstancesPolicy", "ExecutionTimeLimit",
            "Enabled")} == {"StartWhenAvailable": "true", "RunOnlyIfNetworkAvailable": "true",
                            "MultipleInstancesPolicy": "IgnoreNew", "ExecutionTimeLimit": "PT1H",
                            "Enabled": "true"}
    finally:
        assert schtasks("/Delete", "/TN", "daywall", "/F").returncode == 0
    assert not stored.exists()
