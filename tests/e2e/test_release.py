"""The release artifacts as the ecosystems they go to see them: the Debian
package through lintian and dpkg, its manual page through mandoc, and the
Windows zip with install.cmd and uninstall.cmd run under Wine, the version
resource of daywall.exe read back the way Explorer reads it. Each artifact is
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
import struct
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path
from xml.etree import ElementTree

import pytest

from conftest import DEFAULT_PAGE, IMAGE_BYTES, IMAGE_NAME, PAGE_HOST, first_run_entries, log_entries, wait_until
from portal import Reply
# Fixtures of the Windows suite: its Wine prefix, proxy, run environment,
# wallpaper setting and stand-in schtasks.
from test_windows import (TASK_NS, WINE, clear_wallpaper, proxy, reg, run_env, stand_in_schtasks,  # noqa: F401
                          system_zone, text, wallpaper_setting, wine_env, windows_path)

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("DAYWALL_BUILD_DIR", SOURCE_DIR / "build"))
EXE = Path(os.environ.get("DAYWALL_EXE", BUILD_DIR / "windows" / "daywall.exe"))
ARM64_BUILD_DIR = Path(os.environ.get("DAYWALL_ARM64_BUILD_DIR", BUILD_DIR / "arm64"))
VERSION = os.environ.get("DAYWALL_VERSION", "")
# The Debian package's: VERSION marked with the Debian release it is built on.
PACKAGE_VERSION = os.environ.get("DAYWALL_PACKAGE_VERSION", VERSION)
EPOCH = os.environ.get("SOURCE_DATE_EPOCH", "1797350400")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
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

ZIP_FILES = ["daywall.exe", "daywall-task.xml", "install.cmd", "uninstall.cmd", "README.txt", "LICENSE.txt",
             "THIRD-PARTY.txt"]
TEXTS = ["install.cmd", "uninstall.cmd", "README.txt", "LICENSE.txt", "THIRD-PARTY.txt"]
# The libraries linked into daywall.exe, whose licences ask for their notice
# in every binary copy.
LINKED_IN = {"libcurl4": "curl", "libnghttp2-14": "nghttp2", "zlib1g": "zlib", "libre2-9": "re2",
             "mingw-w64-x86-64-dev": "mingw-w64"}


def zip_path(build_dir):
    return build_dir / f"daywall-{VERSION}-win64.zip"


def align4(offset):
    return (offset + 3) & ~3


def version_resource(exe):
    """The language and bytes of the first RT_VERSION resource of a PE file."""
    data = exe.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, _, _, _, optional_size = struct.unpack_from("<HIIIH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resources_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    for index in range(sections):
        _, virtual_size, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * index)
        if address <= resources_rva < address + max(virtual_size, raw_size):
            delta = raw_offset - address
            break
    else:
        pytest.fail("no section holds the resources")
    base = resources_rva + delta

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * index)
            yield name, target & 0x7FFFFFFF

    [versions] = [target for name, target in entries(0) if name == 16]
    _, languages = next(entries(versions))
    language, entry = next(entries(languages))
    rva, size = struct.unpack_from("<II", data, base + entry)
    return language, data[rva + delta:rva + delta + size]


def version_blocks(data, offset, end):
    """The (key, value bytes, children) of the VS_VERSIONINFO blocks in data[offset:end]."""
    while offset < end:
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_start = align4(key_end + 2)
        value_end = value_start + (value_length * 2 if kind == 1 else value_length)
        children = list(version_blocks(data, align4(value_end), offset + length))
        yield key, data[value_start:value_end], children
        offset = align4(offset + length)


def version_info(exe):
    language, data = version_resource(exe)
    [(root, fixed, children)] = version_blocks(data, 0, len(data))
    assert root == "VS_VERSION_INFO"
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD
    strings = {}
    for key, _, tables in children:
        if key == "StringFileInfo":
            for table, _, values in tables:
                strings[table] = {name: value.decode("utf-16-le").rstrip("\0") for name, value, _ in values}
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)  # noqa: E731
    return language, numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


OBJDUMP = "x86_64-w64-mingw32-objdump"


def calls_to_the_function_saying(exe, message):
    """How many calls daywall.exe (stripped: no symbol names) makes to the
    function that loads message's address near its start, such as libssp's
    __stack_chk_fail with "*** stack smashing detected ***"; 0 where the text
    is not in the program."""
    data = exe.read_bytes()
    offset = data.find(message)
    if offset < 0:
        return 0
    sections = re.findall(r"^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                          run(OBJDUMP, "-h", str(exe)).stdout, re.MULTILINE)
    [address] = [int(vma, 16) + offset - int(start, 16) for size, vma, start in sections
                 if int(start, 16) <= offset < int(start, 16) + int(size, 16)]
    code = run(OBJDUMP, "-d", "--no-show-raw-insn", str(exe)).stdout
    calls = [int(target, 16) for target in re.findall(r"\tcall\s+(?:0x)?([0-9a-f]+)\b", code)]
    [loading] = [int(at, 16) for at in re.findall(rf"^\s*([0-9a-f]+):.*# (?:0x)?{address:x}$", code, re.MULTILINE)]
    # The function begins at the nearest address before that which is called.
    start = max((target for target in calls if loading - 64 <= target <= loading), default=None)
    return calls.count(start) if start is not None else 0


def wine_echo(environment, expression):
    return run(WINE, "cmd", "/c", "echo", expression, env=environment, stdin=subprocess.DEVNULL).stdout.strip()


@pytest.fixture
def installing(run_env, wine_env, stand_in_schtasks, proxy):
    """The environment in which install.cmd and uninstall.cmd run: the test's
    schtasks.exe in place of Wine's, where the scripts call it
    (%SystemRoot%\\System32), so that the task is kept and runs, and the proxy
    to the stand-in portal, which on Windows the user's settings would name."""
    system32 = Path(wine_env["WINEPREFIX"]) / "drive_c" / "windows" / "system32"
    wines_own = (system32 / "schtasks.exe").read_bytes()
    shutil.copyfile(stand_in_schtasks, system32 / "schtasks.exe")
    try:
        yield {**run_env, "WINEDLLOVERRIDES": run_env["WINEDLLOVERRIDES"] + ";schtasks.exe=n"}
    finally:
        (system32 / "schtasks.exe").write_bytes(wines_own)


class User:
    """The Wine user as the scripts see it: the account, the task the scripts
    register for it (its stored definition), its %LOCALAPPDATA%\\daywall in
    Windows' and in Unix' form."""

    def __init__(self, environment):
        self.prefix = environment["WINEPREFIX"]
        self.account = wine_echo(environment, "%USERDOMAIN%\\%USERNAME%")
        domain, name = self.account.split("\\", 1)
        self.task = Path(environment["WINEPREFIX"]) / "drive_c/windows/system32/tasks" / f"daywall ({domain}, {name})"
        self.windows_home = wine_echo(environment, "%LOCALAPPDATA%") + "\\daywall"
        self.home = Path(run(WINE, "winepath", "-u", self.windows_home, env=environment,
                             stdin=subprocess.DEVNULL).stdout.strip())

    def users_named(self):
        """The UserId of the registered task's log-on trigger and principal."""
        task = ElementTree.fromstring(self.task.read_bytes())
        return (text(task, "t:Triggers/t:LogonTrigger/t:UserId"), text(task, "t:Principals/t:Principal/t:UserId"))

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
    now: Wine processes of this prefix whose command line (the Windows one)
    names it."""
    exe = (user.windows_home + "\\daywall.exe").lower().encode()
    prefix = b"WINEPREFIX=" + user.prefix.encode()
    found = []
    for process in Path("/proc").iterdir():
        try:
            if (process.name.isdigit() and exe in (process / "cmdline").read_bytes().lower()
                    and prefix in (process / "environ").read_bytes().split(b"\0")):
                found.append(int(process.name))
        except OSError:
            continue
    return found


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
            for package, upstream in LINKED_IN.items():
                section = notices.split(f"==== {package} ====\n\n", 1)[1].split("\n==== ", 1)[0]
                assert section == Path(f"/usr/share/doc/{package}/copyright").read_text(), package
                assert upstream in section.lower(), package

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
                                                                            wallpaper_setting, clear_wallpaper,
                                                                            started):
        user = User(installing).fresh()

        def script(name):
            return start_script(unzipped, name, installing, started)

        began = time.time()
        installed = script("install.cmd")
        assert installed.returncode == 0, installed
        # A task of the user's own, naming the account as Windows itself does:
        # Task Scheduler registers it so without administrator rights.
        assert user.users_named() == (user.account, user.account)
        assert user.account == run(WINE, "whoami", env=installing, stdin=subprocess.DEVNULL).stdout.strip()
        assert user.definition_without_users() == canonical(ElementTree.parse(unzipped / "daywall-task.xml").getroot())
        assert filecmp.cmp(user.home / "daywall.exe", EXE, shallow=False)
        # Started at once, as the schedule starts it, with no standard error.
        wait_until(lambda: user.log(began) == first_run_entries(), 60, "the first run's log")
        assert (user.home / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
        assert wallpaper_setting() == user.windows_home + "/.data/" + IMAGE_NAME
        if started != "double-clicked":
            assert "it has just been started" in installed.stdout, installed

        # Installed again, as after an update, while a run is in progress (its
        # page does not come): the run is ended first, and a new one started.
        portal.route(PAGE_HOST, "/", Reply(head_cut_after=5, head_stall=True))
        asked = len(portal.requests_to(PAGE_HOST))
        assert run_to_files([WINE, "schtasks", "/Run", "/TN", user.task.name], env=installing).returncode == 0
        wait_until(lambda: len(portal.requests_to(PAGE_HOST)) > asked, 30, "the stalled run's page request")
        [stalled] = runs_of(user)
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
        assert user.users_named() == (user.account, user.account)

        removed = script("uninstall.cmd")
        assert removed.returncode == 0, removed
        assert not user.task.exists()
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
        assert start_script(unzipped, "install.cmd", installing).returncode == 0
        registered = first.task.read_bytes()
        # Another user of the computer, with a name that cmd and XML must both
        # take as text; Wine gives its programs the session's names from here.
        volatile = r"HKCU\Volatile Environment"

        def session(name, value):
            reg("add", volatile, "/v", name, "/d", value, "/f", env=wine_env)

        try:
            session("USERNAME", "Q & A'(x)^")
            session("LOCALAPPDATA", r"C:\users\Q & A (2)\AppData\Local")
            second = User(installing)
            assert second.task != first.task and second.home != first.home
            began = time.time()
            assert start_script(unzipped, "install.cmd", installing).returncode == 0
            assert second.users_named() == (second.account, second.account)
            wait_until(lambda: second.log(began) == first_run_entries(), 60, "the second user's first run")
            assert first.task.read_bytes() == registered
            assert start_script(unzipped, "uninstall.cmd", installing).returncode == 0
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

    def test_a_second_build_tree_gives_the_same_exe_and_zip(self, tmp_path):
        again = tmp_path / "windows"
        built = run(str(SOURCE_DIR / "packaging/windows/build.sh"), str(again),
                    env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH}, timeout=1800)
        assert built.returncode == 0, built.stdout + built.stderr
        assert (again / "daywall.exe").read_bytes() == EXE.read_bytes()
        assert zip_path(again).read_bytes() == zip_path(EXE.parent).read_bytes()
        # No link time in the PE header.
        headers = run("x86_64-w64-mingw32-objdump", "-p", str(EXE)).stdout
        assert re.search(r"^Time/Date\s+Thu Jan  1 00:00:00 1970$", headers, re.MULTILINE), headers
