"""The release artifacts as the ecosystems they go to see them: the Debian
package through lintian and dpkg, its manual page through mandoc, the
Windows zip with install.cmd and uninstall.cmd run under Wine, the version
resource of daywall.exe read back the way Explorer reads it, and the Windows
Installer package read with msitools and installed with Wine's msiexec. Each artifact is
also built a second time, in another build tree with the same
SOURCE_DATE_EPOCH, and must come out the same bytes.

The Debian tests run against this build tree (DAYWALL_BUILD_DIR), the arm64
package against the cross-built tree the arm64_build test makes inside it
(DAYWALL_ARM64_BUILD_DIR), with the same SOURCE_DATE_EPOCH; the Windows
tests against the cross-built tree next to it (DAYWALL_EXE), made by the
windows_build test with the same SOURCE_DATE_EPOCH as this suite."""

import filecmp
import gzip
import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
import zipfile
from pathlib import Path
from xml.etree import ElementTree

import pytest

from harness import (BUILD_DIR, CMAKE, CPACK, DEFAULT_PAGE, IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET,
                      PAGE_HOST, SOURCE_DIR, first_run_entries, hold, kill_held, log_entries, wait_until)
from pe import OBJDUMP, calls_to_the_function_saying, version_info
from portal import Reply
from shell_link import shell_link
from task_xml import TASK_NS, task_text
from wine import EXE, WINE, build_stand_in, reg, system_zone, windows_path, wine_echo

ARM64_BUILD_DIR = Path(os.environ.get("DAYWALL_ARM64_BUILD_DIR", BUILD_DIR / "arm64"))
VERSION = os.environ.get("DAYWALL_VERSION", "")
# The Debian package's: VERSION marked with the Debian release it is built on.
PACKAGE_VERSION = os.environ.get("DAYWALL_PACKAGE_VERSION", VERSION)
EPOCH = os.environ.get("SOURCE_DATE_EPOCH", "1797552000")
MANUAL = "usr/share/man/man1/daywall.1.gz"
DOCS = "usr/share/doc/daywall"


def run(*command, **options):
    options.setdefault("timeout", 900)
    return subprocess.run(command, capture_output=True, text=True, **options)


def build_deb(build_dir, out):
    built = run(CPACK, "-G", "DEB", "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out),
                env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH})
    assert built.returncode == 0, built.stdout + built.stderr
    [package] = out.glob("*.deb")
    return package


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return build_deb(BUILD_DIR, tmp_path_factory.mktemp("deb"))


def assert_lintian_clean(package):
    """No error and no warning; and, among the informational tags too, none
    that says the program lacks the hardening Debian builds its own with
    (hardening-no-bindnow, hardening-no-fortify-functions, ...) or carries
    sections a stripped program does without."""
    checked = run("lintian", "-I", "--fail-on", "error,warning", str(package))
    # As root lintian says so on stderr; its findings go to stdout.
    findings = [line for line in checked.stdout.splitlines()
                if re.match(r"[EW]: ", line) or re.match(r"\w: \S+: (hardening-|binary-has-unneeded-section)", line)]
    assert (checked.returncode, findings) == (0, []), checked.stdout + checked.stderr


def assert_hardened(program):
    """What the linker and the compiler left in the packaged program, as
    readelf reads it for any architecture: a position-independent executable
    whose relocations are all made at start-up and then made read-only (full
    RELRO), which checks its stack (the stack protector) and calls the C
    library's checked functions (_FORTIFY_SOURCE)."""
    dynamic = run("readelf", "-d", "-W", str(program)).stdout
    flags = " ".join(line.split(")", 1)[1] for line in dynamic.splitlines() if "(FLAGS" in line)
    assert {"BIND_NOW", "NOW", "PIE"} <= set(flags.replace("Flags:", "").split()), dynamic
    assert " GNU_RELRO " in run("readelf", "-l", "-W", str(program)).stdout
    symbols = run("readelf", "--dyn-syms", "-W", str(program)).stdout
    imported = {line.split(" UND ", 1)[1].split("@")[0].strip() for line in symbols.splitlines() if " UND " in line}
    assert "__stack_chk_fail" in imported, sorted(imported)
    assert [name for name in imported if re.fullmatch(r"__\w+_chk", name)], sorted(imported)


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root


class TestDebianPackage:
    def test_lintian_finds_no_error_and_no_warning(self, deb):
        assert_lintian_clean(deb)

    def test_the_program_is_hardened(self, unpacked):
        assert_hardened(unpacked / "usr/bin/daywall")

    def test_one_version_reaches_the_package_its_changelog_and_its_manual(self, deb, unpacked):
        assert run("dpkg-deb", "-f", str(deb), "Version").stdout.strip() == PACKAGE_VERSION
        assert deb.name == f"daywall_{PACKAGE_VERSION}_amd64.deb"
        changelog = gzip.decompress((unpacked / DOCS / "changelog.gz").read_bytes()).decode()
        assert changelog.startswith(f"daywall ({PACKAGE_VERSION}) ")
        title = re.search(r"^\.TH .*$", gzip.decompress((unpacked / MANUAL).read_bytes()).decode(), re.MULTILINE)
        assert f'"daywall {VERSION}"' in title.group(0)
        # Built on a Debian release, the package's version names it.
        os_release = Path("/etc/os-release").read_text()
        if re.search(r"^ID=debian$", os_release, re.MULTILINE):
            release = re.search(r'^VERSION_ID="?(\d+)', os_release, re.MULTILINE).group(1)
            assert PACKAGE_VERSION == f"{VERSION}~deb{release}u1"

    def test_the_copyright_file_carries_the_licence_of_the_sources(self, unpacked):
        copyright = (unpacked / DOCS / "copyright").read_text()
        license = (SOURCE_DIR / "LICENSE").read_text()
        assert license.startswith("MIT License\n\nCopyright (c) ")
        assert copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
        assert re.search(r"^Copyright: \d{4} the daywall authors$", copyright, re.MULTILINE)
        # The licence text, as the copyright format folds it.
        body = copyright.split("\nLicense: Expat\n", 1)[1]
        unfolded = [line[1:] if line != " ." else "" for line in body.rstrip("\n").split("\n")]
        assert unfolded == license.rstrip("\n").split("\n")[4:]

    def test_the_manual_page_passes_mandoc_lint(self, unpacked):
        linted = run("mandoc", "-T", "lint", str(unpacked / MANUAL))
        assert (linted.returncode, linted.stdout + linted.stderr) == (0, "")

    @pytest.mark.parametrize("section, words", [
        ("NAME", ["daywall"]),
        ("DESCRIPTION", ["https://www.bing.com/", ".data/", "Enjoy, bye.", "journalctl"]),
        ("EXIT STATUS", ["status 0", "status 1", "Get", "the last address requested", "Couldn't Find Image URL",
                         "Error finding directory:", "Couldn't Create Directory", "Couldn't Create File",
                         "Couln't Download Image", "Couldn't Save Image", "leaves behind", ".data/ created"]),
        ("ENVIRONMENT", ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                         "SSL_CERT_FILE", "SSL_CERT_DIR", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"]),
        ("DESKTOPS", ["GNOME", "Cinnamon", "MATE", "XFCE", "KDE Plasma", "LXQt", "LXDE", "pcmanfm --set-wallpaper",
                      "sway", "feh", "xwallpaper", "hsetroot", "portal"]),
        ("FILES", ["daywall.service", "daywall.timer", "systemctl --user enable --now daywall.timer"]),
    ])
    def test_the_manual_page_tells(self, unpacked, section, words):
        text = run("mandoc", "-T", "ascii", "-O", "width=1000", str(unpacked / MANUAL)).stdout
        text = re.sub(r".\x08", "", text)
        sections = dict(re.findall(r"^([A-Z][A-Z ]+)\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)", text, re.MULTILINE | re.DOTALL))
        assert section in sections, list(sections)
        flat = " ".join(sections[section].split())
        assert [word for word in words if word not in flat] == []

    def test_the_manual_page_renders_literals_whole(self, unpacked):
        """As man shows it in an 80-column terminal: no word hyphenated, and
        each of the README's commands that the page holds on one line, to be
        copied as it is."""
        shown = run("man", "-l", str(unpacked / MANUAL), env={"PATH": os.environ["PATH"], "MANWIDTH": "80",
                                                              "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": ""})
        assert shown.returncode == 0, shown.stderr
        text = re.sub(r".\x08", "", shown.stdout)
        assert "\u2010" not in text
        lines = [" ".join(line.split()) for line in text.splitlines()]
        flat = " ".join(lines)
        readme = (SOURCE_DIR / "README.md").read_text()
        blocks = re.findall(r"^ *```sh\n(.*?)^ *```", readme, re.MULTILINE | re.DOTALL)
        inline = re.findall(r"`([^`]+)`", re.sub(r"^ *```.*?^ *```", "", readme, flags=re.MULTILINE | re.DOTALL))
        codes = inline + [line.split("  #")[0] for block in blocks for line in block.splitlines()]
        commands = {" ".join(code.split()) for code in codes
                    if code.split() and code.split()[0] in ("systemctl", "journalctl", "dbus-update-activation-environment",
                                                            "rm", "mkdir")}
        held = [command for command in commands if command in flat]
        assert "systemctl --user enable --now daywall.timer" in held
        assert [command for command in held if not any(command in line for line in lines)] == []

    def test_cmake_install_puts_the_manual_and_the_documents_in_place(self, tmp_path):
        installed = run(CMAKE, "--install", str(BUILD_DIR), "--prefix", str(tmp_path))
        assert installed.returncode == 0, installed.stdout + installed.stderr
        assert (tmp_path / "share/man/man1/daywall.1.gz").read_bytes().startswith(b"\x1f\x8b")
        assert {p.name for p in (tmp_path / "share/doc/daywall").iterdir()} == {"changelog.gz", "copyright"}

    def test_a_second_build_tree_gives_the_same_package(self, deb, tmp_path):
        again = tmp_path / "build"
        configured = run(CMAKE, "-S", str(SOURCE_DIR), "-B", str(again), "-DBUILD_TESTING=OFF")
        assert configured.returncode == 0, configured.stdout + configured.stderr
        built = run(CMAKE, "--build", str(again), "-j2")
        assert built.returncode == 0, built.stdout + built.stderr
        second = build_deb(again, tmp_path / "out")
        assert second.read_bytes() == deb.read_bytes()


# ------------------------------------------------------------------ arm64

def field(package, name):
    return run("dpkg-deb", "-f", str(package), name).stdout.strip()


def contents(package):
    """The paths a package installs."""
    return [line.split()[-1] for line in run("dpkg-deb", "-c", str(package)).stdout.splitlines()]


@pytest.fixture(scope="module")
def arm64_deb():
    return ARM64_BUILD_DIR / f"daywall_{PACKAGE_VERSION}_arm64.deb"


class TestArm64Package:
    def test_lintian_finds_no_error_and_no_warning(self, arm64_deb):
        assert_lintian_clean(arm64_deb)

    def test_it_is_the_amd64_package_for_another_machine(self, arm64_deb, deb):
        assert (field(arm64_deb, "Architecture"), field(arm64_deb, "Version")) == ("arm64", PACKAGE_VERSION)
        # The same libraries, found by dpkg-shlibdeps in the arm64 packages.
        for name in ("Depends", "Recommends", "Suggests", "Section", "Maintainer", "Description"):
            assert field(arm64_deb, name) == field(deb, name), name
        assert contents(arm64_deb) == contents(deb)

    def test_the_program_is_hardened(self, arm64_deb, tmp_path):
        subprocess.run(["dpkg-deb", "-x", str(arm64_deb), str(tmp_path)], check=True)
        assert_hardened(tmp_path / "usr/bin/daywall")

    def test_the_packaged_program_runs_on_arm64(self, arm64_deb, tmp_path):
        subprocess.run(["dpkg-deb", "-x", str(arm64_deb), str(tmp_path)], check=True)
        program = tmp_path / "usr/bin/daywall"
        assert run("readelf", "-h", str(program)).stdout.split("Machine:")[1].split()[0] == "AArch64"
        # Under qemu's user-mode emulator, with the arm64 libraries multiarch
        # installed; this namespace resolves no name, so the run ends there.
        ran = run("qemu-aarch64-static", str(program), cwd=tmp_path, timeout=60,
                  env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)})
        assert ran.returncode == 1
        assert ran.stderr.endswith(" Get https://www.bing.com/: Could not resolve host: www.bing.com\n"), ran.stderr

    def test_a_second_build_tree_gives_the_same_package(self, arm64_deb, tmp_path):
        built = run(str(SOURCE_DIR / "packaging/linux/build-arm64.sh"), str(tmp_path / "arm64"),
                    env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH})
        assert built.returncode == 0, built.stdout + built.stderr
        assert Path(built.stdout.strip().splitlines()[-1]).read_bytes() == arm64_deb.read_bytes()


# ------------------------------------------------------------------ Windows

ZIP_FILES = ["daywall.exe", "daywall-task.xml", "install.cmd", "refresh.cmd", "uninstall.cmd", "README.txt",
             "LICENSE.txt", "THIRD-PARTY.txt"]
TEXTS = ["install.cmd", "refresh.cmd", "uninstall.cmd", "README.txt", "LICENSE.txt", "THIRD-PARTY.txt"]
# The libraries linked into daywall.exe, whose licences ask for their notice
# in every binary copy: the Debian source each is built from (the MinGW-w64
# runtime's, from the compiler's packages), and a word of its upstream notice.
LINKED_IN = {"curl": "curl", "nghttp2": "nghttp2", "zlib": "zlib", "re2": "re2", "abseil": "abseil",
             "mingw-w64": "mingw-w64"}


def deps_prefix(build_dir):
    """The prefix of the static libraries that the cross-built tree links."""
    cache = (build_dir / "CMakeCache.txt").read_text()
    return Path(re.search(r"^DAYWALL_DEPS_PREFIX:PATH=(.*)$", cache, re.MULTILINE).group(1))


def zip_path(build_dir):
    return build_dir / f"daywall-{VERSION}-win64.zip"


def msi_path(build_dir):
    return build_dir / f"daywall-{VERSION}-x64.msi"


# The account's security identifier, as the stand-in whoami gives it, and
# another user's.
SID = "S-1-5-21-3623811015-3361044348-30300820-1001"
OTHER_SID = "S-1-5-21-3623811015-3361044348-30300820-1002"


@pytest.fixture(scope="module")
def stand_in_whoami(tmp_path_factory):
    """The test's own whoami.exe (stand_in_whoami.c), cross-built: Wine's own
    ignores /user."""
    return build_stand_in("whoami", tmp_path_factory.mktemp("stand-in-whoami"))


@pytest.fixture
def installing(wine_run_env, wine_env, stand_in_schtasks, stand_in_whoami, wine_proxy):
    """The environment in which install.cmd, refresh.cmd and uninstall.cmd run:
    the test's schtasks.exe and whoami.exe in place of Wine's, where the
    scripts call them (%SystemRoot%\\System32), so that the task is kept and
    runs and the account has a SID, and the proxy to the stand-in portal, which
    on Windows the user's settings would name."""
    system32 = Path(wine_env["WINEPREFIX"]) / "drive_c" / "windows" / "system32"
    wines_own = {name: (system32 / name).read_bytes() for name in ("schtasks.exe", "whoami.exe")}
    shutil.copyfile(stand_in_schtasks, system32 / "schtasks.exe")
    shutil.copyfile(stand_in_whoami, system32 / "whoami.exe")
    environment = {**wine_run_env, "WINEDLLOVERRIDES": wine_run_env["WINEDLLOVERRIDES"] + ";schtasks.exe,whoami.exe=n",
                   "DAYWALL_STAND_IN_SID": SID}
    try:
        # Each case starts as on a computer where daywall was never
        # installed, whatever an earlier case left: one that fails stays the
        # one failure.
        forget_installs(environment)
        yield environment
    finally:
        for name, program in wines_own.items():
            (system32 / name).write_bytes(program)


def forget_installs(environment):
    """Leaves no product of Windows Installer, run, task, entry in Installed
    apps, Start entry or file of daywall's for any user of the prefix, the
    images and logs included."""
    prefix = Path(environment["WINEPREFIX"])
    for key, entry in installed_apps(environment).items():
        if entry.get("WindowsInstaller") == "0x1":
            msiexec(environment, "/x", key.rsplit("\\", 1)[1], "/qn")
    installed = "\\appdata\\local\\daywall\\"
    kill_held(hold(processes_naming(str(prefix), installed)))
    wait_until(lambda: not processes_naming(str(prefix), installed), 15, "the installed programs ending")
    for task in (prefix / "drive_c/windows/system32/tasks").glob("daywall*"):
        task.unlink()
    for key in (r"HKCU\Software\daywall", rf"HKCU\{UNINSTALL}\daywall"):
        run_to_files([WINE, "reg", "delete", key, "/f"], env=environment)
    for user in (prefix / "drive_c/users").iterdir():
        (user / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/daywall.lnk").unlink(missing_ok=True)
        shutil.rmtree(user / "AppData/Local/daywall", ignore_errors=True)


def registered_tasks(environment):
    """The names of the tasks that the stand-in Task Scheduler holds."""
    folder = Path(environment["WINEPREFIX"]) / "drive_c/windows/system32/tasks"
    return sorted(task.name for task in folder.glob("daywall*") if task.suffix != ".pid")


class User:
    """The Wine user as the scripts see it: the account, its SID, the task the
    scripts register for it (its stored definition), its %LOCALAPPDATA%\\daywall
    in Windows' and in Unix' form."""

    def __init__(self, environment):
        self.prefix = environment["WINEPREFIX"]
        self.account = wine_echo(environment, "%USERDOMAIN%\\%USERNAME%")
        self.sid = environment["DAYWALL_STAND_IN_SID"]
        self.task = Path(environment["WINEPREFIX"]) / "drive_c/windows/system32/tasks" / f"daywall ({self.sid})"
        self.windows_home = wine_echo(environment, "%LOCALAPPDATA%") + "\\daywall"
        self.home = Path(run(WINE, "winepath", "-u", self.windows_home, env=environment,
                             stdin=subprocess.DEVNULL).stdout.strip())

    def users_named(self):
        """The UserId of the registered task's log-on trigger and principal."""
        task = ElementTree.fromstring(self.task.read_bytes())
        return (task_text(task, "t:Triggers/t:LogonTrigger/t:UserId"),
                task_text(task, "t:Principals/t:Principal/t:UserId"))

    def definition_without_users(self):
        task = ElementTree.fromstring(self.task.read_bytes())
        for parent in task.iter():
            for user in parent.findall("t:UserId", TASK_NS):
                parent.remove(user)
        return canonical(task)

    def fresh(self):
        """As a user who never installed daywall: an earlier test's images
        and log are gone."""
        shutil.rmtree(self.home, ignore_errors=True)
        return self

    def log(self, started):
        log = self.home / "daywall.log"
        return log_entries(log.read_bytes(), started, time.time(), system_zone()) if log.is_file() else []


@pytest.fixture
def unzipped(tmp_path):
    """The zip unpacked where a user's download might land: a path with
    spaces and parentheses, which end a parenthesised block in cmd."""
    folder = tmp_path / "My Downloads" / f"daywall {VERSION} (win64)"
    folder.mkdir(parents=True)
    with zipfile.ZipFile(zip_path(EXE.parent)) as archive:
        archive.extractall(folder)
    return folder


def canonical(element):
    return ElementTree.canonicalize(ElementTree.tostring(element), strip_text=True)


def runs_of(user):
    """The Unix process ids of the runs of the user's installed daywall.exe
    now."""
    return list(processes_naming(user.prefix, user.windows_home + "\\daywall.exe"))


def processes_naming(prefix, text):
    """The Wine processes of prefix now whose command line (the Windows one)
    holds text, whatever its case: their command lines by Unix process id."""
    text = text.lower().encode()
    prefix = b"WINEPREFIX=" + prefix.encode()
    found = {}
    for process in Path("/proc").iterdir():
        try:
            if process.name.isdigit():
                command = (process / "cmdline").read_bytes().replace(b"\0", b" ").strip()
                if text in command.lower() and prefix in (process / "environ").read_bytes().split(b"\0"):
                    found[int(process.name)] = command.decode(errors="replace")
        except OSError:
            continue
    return found


def stalled_run(portal, user, environment):
    """A run of the user's task started now, once it waits for a page that
    does not come (the portal answers no page until routed anew)."""
    portal.route(PAGE_HOST, "/", Reply(head_cut_after=5, head_stall=True))
    asked = len(portal.requests_to(PAGE_HOST))
    assert run_to_files([WINE, "schtasks", "/Run", "/TN", user.task.name], env=environment).returncode == 0
    wait_until(lambda: len(portal.requests_to(PAGE_HOST)) > asked, 30, "the stalled run's page request")
    [run] = runs_of(user)
    return run


def earlier_install(user, unzipped, environment):
    """What install.cmd of versions up to 0.2.1 left: daywall.exe, and the task
    named after the domain and the user, naming the account so."""
    domain, name = user.account.split("\\", 1)
    earlier = f"daywall ({domain}, {name})"
    definition = unzipped.parent / "earlier-task.xml"
    definition.write_text((unzipped / "daywall-task.xml").read_text().replace(
        "<Principal id=\"Author\">", f"<Principal id=\"Author\"><UserId>{user.account}</UserId>"))
    created = run_to_files([WINE, "schtasks", "/Create", "/XML", windows_path(definition), "/TN", earlier],
                           env=environment)
    assert created.returncode == 0, created
    user.home.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(EXE, user.home / "daywall.exe")


def start_script(folder, name, environment, started="typed in a Command Prompt there"):
    # Explorer opens a .cmd through the shell, as "start" does.
    command = ([WINE, "start", "/wait", windows_path(folder / name)] if started == "double-clicked"
               else [WINE, "cmd", "/c", name])
    return run_to_files(command, cwd=folder, env=environment)


def run_to_files(command, **options):
    """Runs command, its output going to files: under Wine the run a script
    starts keeps the Unix descriptors of whoever started the script (on
    Windows it has none), and pipes would hold this until that run ends."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        ran = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=300, **options)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(command, ran.returncode, out.read().decode(errors="replace"),
                                           err.read().decode(errors="replace"))


class TestWindowsZip:
    def test_the_zip_holds_the_program_its_task_its_scripts_and_its_texts(self):
        with zipfile.ZipFile(zip_path(EXE.parent)) as archive:
            assert archive.namelist() == ZIP_FILES
            assert archive.read("daywall.exe") == EXE.read_bytes()
            assert archive.read("daywall-task.xml") == (SOURCE_DIR / "packaging/windows/daywall-task.xml").read_bytes()
            for name in TEXTS:
                text = archive.read(name)
                # Windows line endings throughout, and nothing else.
                assert text.endswith(b"\r\n") and text.count(b"\n") == text.count(b"\r\n"), name
                assert b"@" + b"PROJECT_VERSION@" not in text, name
            assert VERSION in archive.read("README.txt").decode()
            assert archive.read("LICENSE.txt").replace(b"\r\n", b"\n") == (SOURCE_DIR / "LICENSE").read_bytes()
            notices = archive.read("THIRD-PARTY.txt").replace(b"\r\n", b"\n").decode()
            # Each the copyright file of the source that the library was built
            # from, as build-deps.sh kept it beside the libraries (Abseil's
            # where RE2 is built on it).
            prefix = deps_prefix(EXE.parent)
            built = (prefix / "daywall-deps.versions").read_text()
            linked = [library for library in LINKED_IN
                      if library != "abseil" or re.search(r"^abseil=", built, re.MULTILINE)]
            sections = re.findall(r"^==== (\S+) ====$", notices, re.MULTILINE)
            assert sections == linked, sections
            for library in linked:
                upstream = LINKED_IN[library]
                section = notices.split(f"==== {library} ====\n\n", 1)[1].split("\n==== ", 1)[0]
                assert section == (prefix / "share/daywall-deps/notices" / library).read_text(), library
                assert upstream in section.lower(), library
                if library != "mingw-w64":
                    assert re.search(rf"^{library}=\S+$", built, re.MULTILINE), built

    def test_daywall_exe_has_aslr_dep_and_a_stack_protector_of_its_own(self):
        headers = run(OBJDUMP, "-p", str(EXE)).stdout
        characteristics = re.search(r"^DllCharacteristics\s+[0-9a-f]+\n((?:\t+\S+\n)*)", headers, re.MULTILINE)
        assert {"DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT"} <= set(characteristics.group(1).split()), headers
        # GCC's stack protector and the checks of the fortified calls (libssp)
        # are linked in, not a DLL that Windows does not have.
        dlls = re.findall(r"DLL Name: (\S+)", headers)
        assert not [dll for dll in dlls if "ssp" in dll.lower()], dlls
        # libssp makes one call to __stack_chk_fail itself (from
        # __stack_chk_fail_local); the others are the checks of the program's
        # own protected functions.
        assert calls_to_the_function_saying(EXE, b"*** stack smashing detected ***") > 1
        # __chk_fail, called by the checked copies (__memcpy_chk and the like).
        assert calls_to_the_function_saying(EXE, b"*** buffer overflow detected ***") > 0

    def test_explorer_shows_product_name_version_and_description(self):
        language, file_version, product_version, strings = version_info(EXE)
        numbers = tuple(int(part) for part in VERSION.split(".")) + (0,)
        assert (language, file_version, product_version) == (0x409, numbers, numbers)
        english = strings["040904B0"]
        assert english["ProductName"] == "daywall"
        assert english["FileVersion"] == english["ProductVersion"] == VERSION
        assert english["FileDescription"] == "Makes the day's Bing background image the desktop wallpaper"
        assert english["OriginalFilename"] == "daywall.exe"
        assert "MIT" in english["LegalCopyright"]

    @pytest.mark.parametrize("started", ["double-clicked", "typed in a Command Prompt there"])
    def test_install_shows_the_image_at_once_and_uninstall_keeps_the_images(self, portal, installing, unzipped,
                                                                            wine_wallpaper_setting,
                                                                            wine_wallpaper_cleared, started):
        user = User(installing).fresh()

        def script(name):
            return start_script(unzipped, name, installing, started)

        began = time.time()
        installed = script("install.cmd")
        assert installed.returncode == 0, installed
        # A task of the user's own, naming the account by its SID as whoami
        # gives it: Task Scheduler registers it so without administrator rights.
        assert user.users_named() == (SID, SID)
        assert registered_tasks(installing) == [f"daywall ({SID})"]
        assert user.definition_without_users() == canonical(ElementTree.parse(unzipped / "daywall-task.xml").getroot())
        assert filecmp.cmp(user.home / "daywall.exe", EXE, shallow=False)
        # Started at once, as the schedule starts it, with no standard error;
        # install.cmd waited for its end.
        assert user.log(began) == first_run_entries()
        assert (user.home / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
        assert wine_wallpaper_setting() == user.windows_home + "/.data/" + IMAGE_NAME
        if started != "double-clicked":
            assert "The day's image is your wallpaper" in installed.stdout, installed

        # Installed again, as after an update, while a run is in progress (its
        # page does not come): the run is ended first, and a new one started.
        stalled = stalled_run(portal, user, installing)
        portal.route(PAGE_HOST, "/", Reply(body=DEFAULT_PAGE))
        (user.home / ".data" / IMAGE_NAME).unlink()
        again = script("install.cmd")
        assert again.returncode == 0, again
        # Sooner than the stalled run's own end (its proxy tunnel gives up
        # after 30 s).
        wait_until(lambda: stalled not in runs_of(user), 15, "the stalled run ended")
        # The ended run logged nothing: it was waiting for the page.
        wait_until(lambda: user.log(began) == first_run_entries() * 2, 60, "the new run's log")
        assert (user.home / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
        assert user.users_named() == (SID, SID)

        # Uninstalled while a run is in progress: the run, which holds
        # daywall.exe open, is ended first.
        stalled = stalled_run(portal, user, installing)
        removed = script("uninstall.cmd")
        assert removed.returncode == 0, removed
        wait_until(lambda: stalled not in runs_of(user), 15, "the stalled run ended")
        assert registered_tasks(installing) == []
        assert not (user.home / "daywall.exe").exists()
        assert (user.home / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
        assert (user.home / "daywall.log").exists()
        if started != "double-clicked":
            # Its own console closes with it; typed, the user reads where the images stay.
            assert "The images stay in" in removed.stdout and "daywall\\.data" in removed.stdout, removed

        # Nothing left to remove: said, and not taken for success.
        nothing = script("uninstall.cmd")
        assert nothing.returncode == 1
        assert (user.home / ".data" / IMAGE_NAME).exists()

    def test_two_users_install_and_uninstall_their_own_tasks(self, portal, installing, unzipped, wine_env):
        first = User(installing).fresh()
        installed = start_script(unzipped, "install.cmd", installing)
        assert installed.returncode == 0, installed
        registered = first.task.read_bytes()
        # Another user of the computer, with a name that cmd and XML must both
        # take as text; Wine gives its programs the session's names from here.
        volatile = r"HKCU\Volatile Environment"

        def session(name, value):
            reg("add", volatile, "/v", name, "/d", value, "/f", env=wine_env)

        try:
            session("USERNAME", "Q & A'(x)^")
            session("LOCALAPPDATA", r"C:\users\Q & A (2)\AppData\Local")
            other = {**installing, "DAYWALL_STAND_IN_SID": OTHER_SID}
            second = User(other)
            assert second.task != first.task and second.home != first.home
            began = time.time()
            installed = start_script(unzipped, "install.cmd", other)
            assert installed.returncode == 0, installed
            assert second.users_named() == (OTHER_SID, OTHER_SID)
            assert second.log(began) == first_run_entries()
            assert first.task.read_bytes() == registered
            assert start_script(unzipped, "uninstall.cmd", other).returncode == 0
            assert not second.task.exists()
            assert first.task.read_bytes() == registered
        finally:
            session("USERNAME", first.account.split("\\", 1)[1])
            session("LOCALAPPDATA", first.windows_home.rsplit("\\", 1)[0])
        assert start_script(unzipped, "uninstall.cmd", installing).returncode == 0
        assert not first.task.exists()

    @pytest.mark.parametrize("started, command_line, waits", [
        ("double-clicked", r'C:\windows\system32\cmd.exe /c ""{script}" "', True),
        ("typed in a Command Prompt", r'"C:\windows\system32\cmd.exe" ', False),
        ("started by another script", r'C:\windows\system32\cmd.exe /c {name}', False),
    ], ids=lambda value: value if isinstance(value, str) and " " in value and "\\" not in value else "")
    def test_only_a_script_started_from_explorer_waits_for_a_key(self, portal, installing, unzipped, started,
                                                                command_line, waits):
        # Wine's cmd sets no CMDCMDLINE, the command line of the cmd that
        # runs the script: here it is the one that Windows gives it. The
        # console input stays open, as a Command Prompt's does.
        for name in ("install.cmd", "uninstall.cmd"):
            line = command_line.format(script=windows_path(unzipped / name), name=name)
            process = subprocess.Popen([WINE, "cmd", "/c", name], cwd=unzipped,
                                       env={**installing, "CMDCMDLINE": line}, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                if waits:
                    shown = b""
                    deadline = time.monotonic() + 120
                    while b"Press any key" not in shown and time.monotonic() < deadline:
                        if select.select([process.stdout], [], [], 1)[0]:
                            chunk = os.read(process.stdout.fileno(), 4096)
                            if not chunk:
                                break
                            shown += chunk
                    assert b"Press any key" in shown, shown
                    assert process.poll() is None
                    process.stdin.write(b"x\r\n")
                    process.stdin.flush()
                assert process.wait(120) == 0, name
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait(10)
                process.stdin.close()
                process.stdout.close()

    @pytest.mark.parametrize("renamed", [
        {"USERNAME": "Anna Smith & Co (^!%)"},
        {"USERDOMAIN": "NEW-PC", "COMPUTERNAME": "NEW-PC"},
    ], ids=["the account", "the computer"])
    def test_after_a_rename_install_and_uninstall_find_the_same_task(self, portal, installing, unzipped, wine_env,
                                                                     renamed):
        user = User(installing).fresh()
        assert start_script(unzipped, "install.cmd", installing).returncode == 0
        assert registered_tasks(installing) == [user.task.name]
        volatile = r"HKCU\Volatile Environment"
        before = {name: wine_echo(installing, f"%{name}%") for name in renamed}
        try:
            # Wine gives its programs the session's names from here, as
            # Windows does after a rename and a new log-on.
            for name, value in renamed.items():
                reg("add", volatile, "/v", name, "/d", value, "/f", env=wine_env)
            assert User(installing).account != user.account
            again = start_script(unzipped, "install.cmd", installing)
            assert again.returncode == 0, again
            assert registered_tasks(installing) == [user.task.name]
            assert user.users_named() == (SID, SID)
            assert start_script(unzipped, "refresh.cmd", installing).returncode == 0
            removed = start_script(unzipped, "uninstall.cmd", installing)
            assert removed.returncode == 0, removed
            assert registered_tasks(installing) == []
            assert not (user.home / "daywall.exe").exists()
        finally:
            for name, value in before.items():
                reg("add", volatile, "/v", name, "/d", value, "/f", env=wine_env)

    @pytest.mark.parametrize("script", ["install.cmd", "uninstall.cmd"])
    def test_the_task_of_an_earlier_version_goes(self, portal, installing, unzipped, script):
        user = User(installing).fresh()
        earlier_install(user, unzipped, installing)
        ran = start_script(unzipped, script, installing)
        assert ran.returncode == 0, ran
        assert registered_tasks(installing) == ([user.task.name] if script == "install.cmd" else [])
        if script == "install.cmd":
            assert start_script(unzipped, "uninstall.cmd", installing).returncode == 0
            assert registered_tasks(installing) == []

    @pytest.mark.parametrize("beside", [["install.cmd"], ["install.cmd", "daywall.exe", "refresh.cmd"]],
                             ids=["alone, as in the zip's view", "without daywall-task.xml"])
    def test_install_outside_the_extracted_folder_says_so_and_changes_nothing(self, installing, unzipped, tmp_path,
                                                                            beside):
        user = User(installing).fresh()
        folder = tmp_path / "Temp" / "Temp1_daywall.zip"
        folder.mkdir(parents=True)
        for name in beside:
            shutil.copyfile(unzipped / name, folder / name)
        ran = start_script(folder, "install.cmd", installing)
        assert ran.returncode == 1
        assert '"Extract All' in ran.stderr and "Nothing was changed." in ran.stderr, ran
        assert not user.home.exists()
        assert registered_tasks(installing) == []

    @pytest.mark.parametrize("answer", ["", "S-1-5-21&type nul > answered", 'S-1-5-21"&type nul > answered',
                                        "S-1-5-%PATH%"], ids=["empty", "an ampersand", "a quote", "a percent sign"])
    def test_install_given_no_sid_by_whoami_says_so_and_changes_nothing(self, installing, unzipped, answer):
        # The SID goes into the task's name and XML: an answer that is no SID
        # is not taken, nor run as a command.
        user = User(installing).fresh()
        ran = start_script(unzipped, "install.cmd", {**installing, "DAYWALL_STAND_IN_SID": answer})
        assert ran.returncode == 1, ran
        assert "did not tell this account's security identifier (SID)" in ran.stderr, ran
        assert "Nothing was changed." in ran.stderr, ran
        assert not user.home.exists()
        assert registered_tasks(installing) == []
        assert not (unzipped / "answered").exists()

    @pytest.mark.parametrize("outcome, routes, environment, status, said", [
        ("the image set", [], {}, 0, ["The day's image is your wallpaper"]),
        ("the run failed", [(PAGE_HOST, "/", Reply(body=b"no image here"))], {}, 2,
         ["The run failed.", " Couldn't Find Image URL\n",
          "\n  no image address with a file name on the page at https://www.bing.com/\n"]),
        ("no network", [], {"HTTPS_PROXY": "http://127.0.0.1:9"}, 2, ["The run failed.", " Get https://www.bing.com/: "]),
        ("no run", [], {"DAYWALL_STAND_IN_NO_RUN": "1"}, 3,
         ["No run of the task", "Smart App Control", "History in Task Scheduler"]),
        # A slow image, straight from the portal (the proxy ends a tunnel after
        # 30 s without a request).
        ("still going", [(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES, pace_bytes=1000, pace_seconds=1))],
         {"HTTPS_PROXY": ""}, 3,
         ["has not ended within 30 seconds", " Downloading image file to: ./.data/"]),
    ], ids=lambda value: value if isinstance(value, str) and " " in value else "")
    def test_install_tells_how_the_first_run_ended(self, portal, installing, unzipped, outcome, routes, environment,
                                                  status, said):
        user = User(installing).fresh()
        for host, target, reply in routes:
            portal.route(host, target, reply)
        began = time.time()
        installed = start_script(unzipped, "install.cmd", {**installing, **environment})
        assert installed.returncode == status, installed
        shown = (installed.stdout if status == 0 else installed.stderr).replace("\r\n", "\n")
        assert [text for text in said if text not in shown] == [], installed
        # Installed in every case.
        assert registered_tasks(installing) == [user.task.name]
        entries = user.log(began)
        if outcome == "the image set":
            assert entries == first_run_entries()
        elif outcome == "no run":
            assert entries == []
        elif outcome != "still going":
            # The failure shown is the run's last entry.
            assert entries[-1].split("\n")[0] in shown, (entries, installed)
        assert start_script(unzipped, "uninstall.cmd", installing).returncode == 0

    def test_a_second_build_tree_gives_the_same_exe_and_zip(self, tmp_path):
        again = tmp_path / "windows"
        built = run(str(SOURCE_DIR / "packaging/windows/build.sh"), str(again),
                    env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH}, timeout=1800)
        assert built.returncode == 0, built.stdout + built.stderr
        assert (again / "daywall.exe").read_bytes() == EXE.read_bytes()
        assert zip_path(again).read_bytes() == zip_path(EXE.parent).read_bytes()
        assert msi_path(again).read_bytes() == msi_path(EXE.parent).read_bytes()
        # No link time in the PE header.
        headers = run(OBJDUMP, "-p", str(EXE)).stdout
        assert re.search(r"^Time/Date\s+Thu Jan  1 00:00:00 1970$", headers, re.MULTILINE), headers


# The package of an earlier version, built from the same files by the same
# script (any version before this one).
OLDER = "0.0.1"
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
# An image of an earlier day's, which no install or uninstall may take.
COLLECTED = "OHR.EarlierDay_UHD.jpg"


def msi_properties(msi):
    """The package's Property table, as msitools reads it."""
    exported = run("msiinfo", "export", str(msi), "Property")
    assert exported.returncode == 0, exported
    return dict(line.split("\t", 1) for line in exported.stdout.splitlines()[3:])


def msi_summary(msi):
    """The package's summary information, as msitools reads it."""
    shown = run("msiinfo", "suminfo", str(msi))
    assert shown.returncode == 0, shown
    return dict(line.split(": ", 1) for line in shown.stdout.splitlines())


def msiexec(environment, *arguments):
    """Wine's msiexec, Windows Installer's own command; it returns once done."""
    return run_to_files([WINE, "msiexec", *arguments], env=environment)


def registry(key, environment):
    """The keys under key (HKCU\\... or HKLM\\...), each a dict of its values
    as reg query prints them (a DWORD as 0x...); {} where there is none."""
    listed = run_to_files([WINE, "reg", "query", key, "/s"], env=environment)
    keys, values = {}, None
    for line in listed.stdout.splitlines():
        if line.startswith("HKEY_"):
            values = keys.setdefault(line.strip(), {})
        elif (value := re.match(r"^    (\S.*?)    (REG_\w+)    ?(.*?)\s*$", line)) and values is not None:
            values[value.group(1)] = value.group(3)
    return keys


def installed_apps(environment):
    """Installed apps' entries named daywall, by their registry key: the current
    user's (install.cmd's) and the computer's, where Wine 8's msi puts a
    per-user product's (Windows, in the current user's)."""
    return {key: values for hive in ("HKCU", "HKLM")
            for key, values in registry(rf"{hive}\{UNINSTALL}", environment).items()
            if values.get("DisplayName") == "daywall"}


def without_sid(environment):
    """The environment in which whoami tells no SID for the account."""
    return {name: value for name, value in environment.items() if name != "DAYWALL_STAND_IN_SID"}


def commands_during(action, prefix, text):
    """Runs action() and notes, while it runs, the command lines of the Wine
    processes of prefix that hold text. Its result and those command lines."""
    seen, done = set(), threading.Event()

    def watch():
        while not done.wait(0.05):
            seen.update(processes_naming(prefix, text).values())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        return action(), seen
    finally:
        done.set()
        watcher.join(30)


@pytest.fixture(scope="module")
def older_msi(tmp_path_factory):
    msi = tmp_path_factory.mktemp("older-msi") / f"daywall-{OLDER}-x64.msi"
    built = run(CMAKE, f"-DSETTINGS={EXE.parent / 'release' / 'msi-settings.cmake'}", f"-DVERSION={OLDER}",
                f"-DMSI={msi}", "-P", str(SOURCE_DIR / "packaging/windows/make-msi.cmake"),
                env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH})
    assert built.returncode == 0, built.stdout + built.stderr
    return msi


@pytest.fixture(scope="module")
def start_menu(wine_env):
    """The current user's programs in Start, where a per-user entry goes."""
    programs = wine_echo(wine_env, "%APPDATA%") + r"\Microsoft\Windows\Start Menu\Programs"
    return Path(run(WINE, "winepath", "-u", programs, env=wine_env, stdin=subprocess.DEVNULL).stdout.strip())


@pytest.fixture
def newcomer(installing, start_menu):
    """The Wine user as one who never installed daywall (installing leaves
    nothing of an earlier case), with its Start entry's path, start_entry."""
    user = User(installing)
    user.start_entry = start_menu / "daywall.lnk"
    return user


class TestWindowsMsi:
    def test_the_package_is_per_user_needs_no_elevation_and_replaces_every_version(self, older_msi):
        msi = msi_path(EXE.parent)
        summary, properties, older = msi_summary(msi), msi_properties(msi), msi_properties(older_msi)
        # The word count's "no elevation" (8): Windows asks for no administrator.
        assert int(summary["Source"].split()[0]) & 8, summary
        assert summary["Template"] == "x64;1033"
        # No ALLUSERS: for the current user only.
        assert "ALLUSERS" not in properties and properties["MSIINSTALLPERUSER"] == "1", properties
        assert (properties["ProductName"], properties["ProductVersion"], properties["Manufacturer"]) == (
            "daywall", VERSION, "the daywall authors")
        # One upgrade code for every version, by which Windows Installer finds
        # the one to replace; a product and a package code of each version's own.
        assert older["ProductVersion"] == OLDER
        assert older["UpgradeCode"] == properties["UpgradeCode"]
        assert older["ProductCode"] != properties["ProductCode"]
        assert msi_summary(older_msi)["Revision number (UUID)"] != summary["Revision number (UUID)"]

    def test_a_silent_install_sets_the_image_lists_daywall_and_adds_a_start_entry_that_refreshes(
            self, portal, installing, newcomer, wine_wallpaper_setting, wine_wallpaper_cleared):
        user, msi = newcomer, msi_path(EXE.parent)
        product = msi_properties(msi)["ProductCode"]
        began = time.time()
        installed = msiexec(installing, "/i", windows_path(msi), "/qn")
        assert installed.returncode == 0, installed
        # What install.cmd does: daywall.exe in place, the task registered for
        # the account's SID, and its first run, which sets the image.
        assert filecmp.cmp(user.home / "daywall.exe", EXE, shallow=False)
        assert registered_tasks(installing) == [user.task.name]
        assert user.users_named() == (SID, SID)
        assert user.log(began) == first_run_entries()
        assert wine_wallpaper_setting() == user.windows_home + "/.data/" + IMAGE_NAME

        [(key, entry)] = installed_apps(installing).items()
        assert key == rf"HKEY_LOCAL_MACHINE\{UNINSTALL}\{product}"
        listed = ("DisplayVersion", "Publisher", "UninstallString", "NoModify", "NoRepair")
        assert {name: entry.get(name) for name in listed} == {
            "DisplayVersion": VERSION, "Publisher": "the daywall authors",
            "UninstallString": f"MsiExec.exe /X{product}", "NoModify": "0x1", "NoRepair": "0x1"}, entry
        # Wine 8's msi gives the entry no DisplayIcon and no size (Windows gives
        # both, from the package's icon and its files): the icon is the one
        # Windows Installer keeps for the product, daywall.exe's own.
        [published] = [values for values in registry(r"HKCU\Software\Microsoft\Installer\Products", installing).values()
                       if values.get("ProductName") == "daywall"]
        icon = run(WINE, "winepath", "-u", published["ProductIcon"], env=installing, stdin=subprocess.DEVNULL)
        assert Path(icon.stdout.strip()).read_bytes() == (SOURCE_DIR / "packaging/windows/daywall.ico").read_bytes()

        target, _ = shell_link(user.start_entry)
        assert target == user.windows_home + r"\refresh.cmd"
        # Opened as Explorer opens it: a run now.
        (user.home / ".data" / IMAGE_NAME).unlink()
        assert run_to_files([WINE, "start", "/unix", str(user.start_entry)], env=installing).returncode == 0
        wait_until(lambda: user.log(began) == first_run_entries() * 2, 60, "the run that the Start entry started")
        wait_until(lambda: not processes_naming(user.prefix, "refresh.cmd"), 30, "refresh.cmd's end")

    def test_an_install_that_install_cmd_refuses_fails_with_its_status_and_leaves_nothing(self, installing,
                                                                                         newcomer):
        # whoami tells no SID: install.cmd installs nothing, and Windows
        # Installer undoes its own part and says that the install failed
        # (Windows with 1603; Wine 8 with 1627, "function failed", of which a
        # Unix exit status keeps the low 8 bits).
        failed = msiexec(without_sid(installing), "/i", windows_path(msi_path(EXE.parent)), "/qn")
        assert failed.returncode != 0, failed
        assert installed_apps(installing) == {} and registered_tasks(installing) == []
        assert not newcomer.start_entry.exists()
        # Nothing in %LOCALAPPDATA%\daywall (Wine's rollback leaves the empty folder).
        assert list(newcomer.home.rglob("*")) == []

    @pytest.mark.parametrize("options, shown", [(["/qn"], False), ([], True)],
                             ids=["silent (qn)", "the installer's dialogs, as a double-click"])
    def test_install_cmd_and_uninstall_cmd_show_their_report_only_with_the_dialogs(self, portal, installing,
                                                                                newcomer, options, shown):
        # Seen by the command lines that run-script.exe gives them: with
        # "/pause" they wait for a key in a window of their own; without, they
        # run in none (which Wine cannot show).
        msi = msi_path(EXE.parent)
        product = msi_properties(msi)["ProductCode"]
        for action, script in ((["/i", windows_path(msi)], "install.cmd /installer"),
                               (["/x", product], "uninstall.cmd /installer")):
            ran, commands = commands_during(lambda: msiexec(installing, *action, *options), newcomer.prefix, script)
            assert ran.returncode == 0, ran
            assert commands and {command.endswith("/pause") for command in commands} == {shown}, commands
        assert installed_apps(installing) == {} and registered_tasks(installing) == []

    @pytest.mark.parametrize("uninstall", ["msiexec /x /qn", "Installed apps' Uninstall"])
    def test_uninstall_ends_the_run_and_leaves_only_the_images_and_the_log(self, portal, installing, newcomer,
                                                                          uninstall):
        user, msi = newcomer, msi_path(EXE.parent)
        product = msi_properties(msi)["ProductCode"]
        assert msiexec(installing, "/i", windows_path(msi), "/qn").returncode == 0
        stalled = stalled_run(portal, user, installing)
        if uninstall == "msiexec /x /qn":
            removed = msiexec(installing, "/x", product, "/qn")
        else:
            # Wine's Installed apps, which runs the entry's UninstallString.
            removed = run_to_files([WINE, "uninstaller", "--remove", product], env=installing)
        assert removed.returncode == 0, removed
        wait_until(lambda: stalled not in runs_of(user), 15, "the stalled run ended")
        assert registered_tasks(installing) == []
        assert installed_apps(installing) == {}
        assert not user.start_entry.exists()
        assert registry(r"HKCU\Software\daywall", installing) == {}
        assert sorted(path.name for path in user.home.iterdir()) == [".data", "daywall.log"]
        assert (user.home / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES

    @pytest.mark.parametrize("before, then", [
        ("an older .msi", "the .msi"),
        ("a zip install", "the .msi"),
        ("0.2.1's install", "the .msi"),
        ("the .msi", "install.cmd"),
    ])
    def test_an_install_over_another_leaves_one_entry_one_task_and_every_image(self, portal, installing, newcomer,
                                                                              older_msi, unzipped, before, then):
        user, msi = newcomer, msi_path(EXE.parent)

        def install_msi(package):
            installed = msiexec(installing, "/i", windows_path(package), "/qn")
            assert installed.returncode == 0, installed

        def install_zip():
            installed = start_script(unzipped, "install.cmd", installing)
            assert installed.returncode == 0, installed

        install = {"an older .msi": lambda: install_msi(older_msi), "the .msi": lambda: install_msi(msi),
                   "a zip install": install_zip, "install.cmd": install_zip,
                   "0.2.1's install": lambda: earlier_install(user, unzipped, installing)}
        install[before]()
        collected = user.home / ".data" / COLLECTED
        collected.parent.mkdir(exist_ok=True)
        collected.write_bytes(IMAGE_BYTES[::-1])
        install[then]()

        [(key, entry)] = installed_apps(installing).items()
        listed_by = msi_properties(msi)["ProductCode"] if then == "the .msi" else "daywall"
        assert (key.rsplit("\\", 1)[1], entry["DisplayVersion"]) == (listed_by, VERSION)
        assert registered_tasks(installing) == [user.task.name]
        assert user.users_named() == (SID, SID)
        assert collected.read_bytes() == IMAGE_BYTES[::-1]
        assert (user.home / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
        assert filecmp.cmp(user.home / "daywall.exe", EXE, shallow=False)
        # Only the last install's own: the .msi's files, or the zip's uninstall.cmd.
        assert ((user.home / "setup").exists(), (user.home / "uninstall.cmd").exists()) == (
            then == "the .msi", then == "install.cmd")

    def test_install_cmd_lists_daywall_and_its_uninstall_removes_it(self, portal, installing, newcomer, unzipped,
                                                                    wine_env):
        # A folder whose path cmd must take as text: the entry's command names
        # it by %LOCALAPPDATA%, which the cmd that runs it expands in quotes.
        volatile = r"HKCU\Volatile Environment"
        reg("add", volatile, "/v", "LOCALAPPDATA", "/d", r"C:\users\Anna & Co (2)\AppData\Local", "/f", env=wine_env)
        try:
            user = User(installing).fresh()
            installed = start_script(unzipped, "install.cmd", installing)
            assert installed.returncode == 0, installed
            [(key, entry)] = installed_apps(installing).items()
            assert key == rf"HKEY_CURRENT_USER\{UNINSTALL}\daywall"
            size = sum((user.home / name).stat().st_size
                       for name in ("daywall.exe", "refresh.cmd", "uninstall.cmd", "daywall-task.xml"))
            system = wine_echo(installing, "%SystemRoot%") + r"\System32"
            assert entry == {
                "DisplayName": "daywall", "DisplayVersion": VERSION, "Publisher": "the daywall authors",
                "DisplayIcon": user.windows_home + r"\daywall.exe",
                "UninstallString": rf'"{system}\cmd.exe" /d /c ""%LOCALAPPDATA%\daywall\uninstall.cmd" /pause"',
                "EstimatedSize": hex((size + 1023) // 1024), "NoModify": "0x1", "NoRepair": "0x1"}

            # Wine's Installed apps, which runs the UninstallString. Where it
            # cannot remove daywall (whoami tells no SID), the entry stays, to
            # try again.
            run_to_files([WINE, "uninstaller", "--remove", "daywall"], env=without_sid(installing))
            assert list(installed_apps(installing)) == [key]
            assert registered_tasks(installing) == [user.task.name]
            removed = run_to_files([WINE, "uninstaller", "--remove", "daywall"], env=installing)
            assert removed.returncode == 0, removed
            assert installed_apps(installing) == {}
            assert registered_tasks(installing) == []
            assert sorted(path.name for path in user.home.iterdir()) == [".data", "daywall.log"]
            assert (user.home / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
        finally:
            reg("add", volatile, "/v", "LOCALAPPDATA", "/d", newcomer.windows_home.rsplit("\\", 1)[0], "/f",
                env=wine_env)
