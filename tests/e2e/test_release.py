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
import struct
import subprocess
import zipfile
from pathlib import Path

import pytest

from test_windows import WINE, wine_env, windows_path  # noqa: F401 (wine_env is a fixture)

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
    checked = run("lintian", "--fail-on", "error,warning", str(package))
    # As root lintian says so on stderr; its findings go to stdout.
    findings = [line for line in checked.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert (checked.returncode, findings) == (0, []), checked.stdout + checked.stderr


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root


class TestDebianPackage:
    def test_lintian_finds_no_error_and_no_warning(self, deb):
        assert_lintian_clean(deb)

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


@pytest.fixture
def local_app_data(wine_env):
    """The Unix path of the Wine user's %LOCALAPPDATA%."""
    shown = run(WINE, "cmd", "/c", "echo", "%LOCALAPPDATA%", env=wine_env, stdin=subprocess.DEVNULL).stdout.strip()
    unix = run(WINE, "winepath", "-u", shown, env=wine_env, stdin=subprocess.DEVNULL).stdout.strip()
    return Path(unix)


@pytest.fixture
def unzipped(tmp_path):
    """The zip unpacked where a user's download might land: a path with
    spaces and parentheses, which end a parenthesised block in cmd."""
    folder = tmp_path / "My Downloads" / f"daywall {VERSION} (win64)"
    folder.mkdir(parents=True)
    with zipfile.ZipFile(zip_path(EXE.parent)) as archive:
        archive.extractall(folder)
    return folder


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
    def test_install_and_uninstall_from_a_folder_with_spaces(self, wine_env, unzipped, local_app_data, started):
        home = local_app_data / "daywall"
        task = Path(wine_env["WINEPREFIX"]) / "drive_c/windows/system32/tasks/daywall"

        def script(name):
            # Explorer opens a .cmd through the shell, as "start" does.
            command = ([WINE, "start", "/wait", windows_path(unzipped / name)] if started == "double-clicked"
                       else [WINE, "cmd", "/c", name])
            return run(*command, cwd=unzipped, env=wine_env, stdin=subprocess.DEVNULL, timeout=300)

        installed = script("install.cmd")
        assert installed.returncode == 0, installed
        assert task.exists()
        assert "<StartWhenAvailable>true</StartWhenAvailable>" in task.read_text(encoding="utf-8-sig")
        assert filecmp.cmp(home / "daywall.exe", EXE, shallow=False)
        # Installed again over itself, as after an update.
        assert script("install.cmd").returncode == 0
        assert task.exists()

        (home / ".data").mkdir(exist_ok=True)
        (home / ".data" / "OHR.Picture_UHD.jpg").write_bytes(b"an image")
        removed = script("uninstall.cmd")
        assert removed.returncode == 0, removed
        assert not task.exists()
        assert not (home / "daywall.exe").exists()
        assert (home / ".data" / "OHR.Picture_UHD.jpg").read_bytes() == b"an image"
        if started != "double-clicked":
            # Its own console closes with it; typed, the user reads where the images stay.
            assert "The images stay in" in removed.stdout and "daywall\\.data" in removed.stdout, removed

        # Nothing left to remove: said, and not taken for success.
        again = script("uninstall.cmd")
        assert again.returncode == 1
        assert (home / ".data" / "OHR.Picture_UHD.jpg").exists()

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
