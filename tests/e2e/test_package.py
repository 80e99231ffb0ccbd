"""daywall as a Linux user installs it: the Debian package that CPack builds
from this build tree, installed with dpkg (installed_package.py: the host's
/usr and dpkg database are left alone) and run once against the stand-in
portal, its systemd user units as systemd-analyze judges them, and the layout
of cmake --install. What the user manager makes of the units is the business
of test_units.py."""

import os
import re
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import pytest

import installed_package
from harness import BUILD_DIR, CMAKE, IMAGE_NAME, SOURCE_DIR, first_run_entries, log_entries, store_files, wallpaper

INSTALLED = "/usr/bin/daywall"
USER_UNITS = "/usr/lib/systemd/user"
USER_GENERATORS = "/usr/lib/systemd/user-generators"


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **options)


def verify_user_units(*units, runtime_dir):
    """systemd-analyze's verdict on user units: its exit status and all it said."""
    result = run("systemd-analyze", "--user", "verify", *map(str, units),
                 env={"PATH": "/usr/bin:/bin", "HOME": str(runtime_dir), "XDG_RUNTIME_DIR": str(runtime_dir)})
    return result.returncode, result.stdout + result.stderr


def exec_start(service):
    """The service's command line, split into words as systemd splits it."""
    line = re.search(r"^ExecStart=(.*)$", Path(service).read_text(), re.MULTILINE).group(1)
    return shlex.split(line.replace("$$", "$"))


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return installed_package.build(BUILD_DIR, tmp_path_factory.mktemp("deb"))


@pytest.fixture(scope="module")
def dpkg(deb, namespace, tmp_path_factory):
    """dpkg as it reads the database of the package's installation."""
    database = installed_package.install(deb, tmp_path_factory.mktemp("installation"))

    def command(*args):
        return run("dpkg", f"--admindir={database}", *args)

    return command


@pytest.fixture(scope="module")
def installed(deb, dpkg):
    return deb


def declared_dependencies(deb):
    field = run("dpkg-deb", "-f", str(deb), "Depends").stdout
    return {alternative.split()[0] for entry in field.split(",") for alternative in entry.split("|")}


def owning_package(dpkg, library):
    """The installed package that ships library, as the linker found it."""
    candidates = {library, os.path.realpath(library)}
    candidates |= {c[len("/usr"):] for c in list(candidates) if c.startswith("/usr/")}
    candidates |= {"/usr" + c for c in list(candidates) if not c.startswith("/usr/")}
    for candidate in sorted(candidates):
        found = dpkg("-S", candidate)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    pytest.fail(f"no package ships {library}")


def test_the_package_declares_every_library_the_installed_program_loads(installed, dpkg):
    # The libraries it links against itself, not those they bring along.
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run("readelf", "-d", INSTALLED).stdout)
    found = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", INSTALLED).stdout, re.MULTILINE))
    assert needed and set(needed) <= set(found), (needed, found)
    libraries = [found[name] for name in needed]
    declared = declared_dependencies(installed)
    for library in libraries:
        # By its name, or by a name it provides (Debian 13's libre2-11 is
        # depended on as libre2-11-absl20240722, the Abseil it was built with).
        owner = owning_package(dpkg, library)
        native = run("dpkg", "--print-architecture").stdout.strip()
        provides = re.search(r"^Provides: (.*)$", dpkg("-s", f"{owner}:{native}").stdout, re.MULTILINE)
        names = {owner} | ({entry.split()[0] for entry in provides.group(1).split(",")} if provides else set())
        assert names & declared, library
    # Every run fetches over HTTPS, which needs the system's CA certificates.
    assert "ca-certificates" in declared


def test_the_package_installs_user_units_that_systemd_accepts(installed, dpkg, runtime_dir):
    files = dpkg("-L", "daywall").stdout.split()
    units = [f"{USER_UNITS}/{unit}" for unit in ("daywall.service", "daywall.timer", "daywall-logon.timer")]
    assert {INSTALLED, *units, f"{USER_GENERATORS}/daywall-generator"} <= set(files)
    assert verify_user_units(*units, runtime_dir=runtime_dir) == (0, "")


def test_the_installed_program_refreshes_the_wallpaper(installed, portal, base_env, workdir, config_home):
    started = time.time()
    result = subprocess.run([INSTALLED], cwd=workdir, env=base_env, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=120)
    ended = time.time()
    assert result.stdout == b""
    assert (result.returncode, log_entries(result.stderr, started, ended)) == (0, first_run_entries())
    assert store_files(workdir) == [IMAGE_NAME]
    assert wallpaper(config_home) == f"'file://{workdir}/.data/{IMAGE_NAME}'"


def test_cmake_install_puts_the_program_and_user_units_in_their_usual_places(tmp_path, runtime_dir, portal,
                                                                            base_env):
    prefix = tmp_path / "prefix"
    installation = run(CMAKE, "--install", str(BUILD_DIR), "--prefix", str(prefix))
    assert installation.returncode == 0, installation.stdout + installation.stderr
    units = prefix / "lib" / "systemd" / "user"
    assert (prefix / "bin" / "daywall").stat().st_mode & 0o111
    assert verify_user_units(*(units / unit for unit in ("daywall.service", "daywall.timer", "daywall-logon.timer")),
                             runtime_dir=runtime_dir) == (0, "")
    # The service's command, run as the manager runs it, starts the program
    # of this prefix in the user's state directory.
    command = exec_start(units / "daywall.service")
    assert command[-1] == str(prefix / "bin" / "daywall")
    home = Path(base_env["HOME"])
    result = subprocess.run(command, env=base_env, cwd=home, capture_output=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, b""), result.stderr
    assert store_files(home / ".local" / "state" / "daywall") == [IMAGE_NAME]


def package_version(build_dir):
    """The version that cpack gives the package of a configured tree, and
    the one its changelog opens with."""
    script = build_dir / "print-version.cmake"
    script.write_text(f'include("{build_dir}/CPackConfig.cmake")\nmessage("${{CPACK_DEBIAN_PACKAGE_VERSION}}")\n')
    printed = run(CMAKE, "-P", str(script))
    assert printed.returncode == 0, printed.stderr
    changelog = (build_dir / "packaging/linux/changelog").read_text()
    return printed.stderr.strip(), re.match(r"daywall \((.*?)\) ", changelog).group(1)


OLD_DESCRIPTION = "Version of the Debian package (default: the project's, marked with the Debian release built on)"


def test_a_build_tree_configured_again_packages_the_version_in_effect(tmp_path):
    """One build tree, configured again after each change, as a packager's
    tree is across git pulls and releases."""
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR, source, ignore=shutil.ignore_patterns(".git", "build*"))
    build = tmp_path / "build"
    os_release = tmp_path / "os-release"

    def configure(*options):
        configured = run(CMAKE, "-S", str(source), "-B", str(build), "-DBUILD_TESTING=OFF", *options)
        assert configured.returncode == 0, configured.stdout + configured.stderr
        return package_version(build)

    def set_project_version(version):
        lists = source / "CMakeLists.txt"
        lists.write_text(re.sub(r"(project\(daywall VERSION )[0-9.]+", rf"\g<1>{version}", lists.read_text()))

    def set_release(version_id):
        os_release.write_text(f'PRETTY_NAME="Debian GNU/Linux"\nID=debian\nVERSION_ID="{version_id}"\n')

    # The release the tree is configured on, as a bind mount in the test's
    # mount namespace tells it.
    set_release("12")
    subprocess.run(["mount", "--bind", str(os_release), "/etc/os-release"], check=True)
    try:
        set_project_version("7.1.0")
        assert configure() == ("7.1.0~deb12u1",) * 2
        # git pull brings a new version.
        set_project_version("7.2.0")
        assert configure() == ("7.2.0~deb12u1",) * 2
        # The same tree on the next release.
        set_release("13")
        assert configure() == ("7.2.0~deb13u1",) * 2
        # A packager's version wins, and stays over later configures, until
        # it is emptied again.
        assert configure("-DDAYWALL_PACKAGE_VERSION=7.2.0-2") == ("7.2.0-2",) * 2
        set_project_version("7.3.0")
        assert configure() == ("7.2.0-2",) * 2
        assert configure("-DDAYWALL_PACKAGE_VERSION=") == ("7.3.0~deb13u1",) * 2
        # A tree configured by an earlier daywall, which kept the version it
        # worked out in the cache.
        cache = build / "CMakeCache.txt"
        kept = re.sub(r"^(//.*\n)+DAYWALL_PACKAGE_VERSION:STRING=.*$",
                      f"//{OLD_DESCRIPTION}\nDAYWALL_PACKAGE_VERSION:STRING=7.2.0~deb12u1", cache.read_text(),
                      flags=re.MULTILINE)
        assert kept != cache.read_text()
        cache.write_text(kept)
        assert configure() == ("7.3.0~deb13u1",) * 2
    finally:
        subprocess.run(["umount", "/etc/os-release"], check=True)
