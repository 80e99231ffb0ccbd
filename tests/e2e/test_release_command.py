"""tools/release.sh as a maintainer runs it, from a clone of this tree's
commit, with a throwaway signing key: what it refuses, what it makes (every
file, its sums, their signature, the packages of each Debian release, the
source archive), the same bytes from a second run, and its apt repository
as a user meets it: served over HTTP on loopback, in a network namespace of
the test's own, to a clean root of each Debian release (tools/debian-root.sh)
that takes the keyring and the sources entry exactly as the README gives
them, installs daywall, and upgrades an earlier version published there
before. A repository whose InRelease was altered after signing is refused.

Runs with the network (the release builds in roots made from Debian's
archive); the repository's roots reach no archive, so the packages that
daywall depends on are put there first, from Debian's archive."""

import gzip
import io
import os
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

from harness import SOURCE_DIR, wait_until

VERSION = re.search(r"^project\(daywall VERSION ([0-9.]+) ", (SOURCE_DIR / "CMakeLists.txt").read_text(),
                    re.MULTILINE).group(1)
NAME = f"daywall-{VERSION}"
DEBS = {(release, arch): f"daywall_{VERSION}~deb{number}u1_{arch}.deb"
        for release, number in (("bookworm", 12), ("trixie", 13)) for arch in ("amd64", "arm64")}
FILES = sorted([*DEBS.values(), f"{NAME}-x64.msi", f"{NAME}-win64.zip", f"{NAME}.tar.gz",
                "daywall-archive-keyring.gpg", "SHA256SUMS", "SHA256SUMS.asc", "apt"])
README = (SOURCE_DIR / "README.md").read_text()
# Where the README's sources entry points; the release page gives the address.
README_ADDRESS = "https://daywall.invalid/apt"


def run(*command, **options):
    return subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                          **{"timeout": 600, "text": True, **options})


@pytest.fixture(scope="session")
def signing(tmp_path_factory):
    """The environment of a maintainer whose key is a throwaway Ed25519 one,
    made as of 2020 so that it is older than any commit it signs."""
    home = tmp_path_factory.mktemp("gnupg")
    home.chmod(0o700)
    environment = {**os.environ, "GNUPGHOME": str(home)}
    made = run("gpg", "--batch", "--passphrase", "", "--faked-system-time", "20200101T000000!",
               "--quick-gen-key", "daywall test <test@daywall.invalid>", "ed25519", "sign", "never",
               env=environment)
    assert made.returncode == 0, made
    listed = run("gpg", "--batch", "--with-colons", "--list-secret-keys", env=environment).stdout
    environment["DAYWALL_SIGNING_KEY"] = re.search(r"^fpr:+([0-9A-F]+):", listed, re.MULTILINE).group(1)
    yield environment
    run("gpgconf", "--kill", "all", env=environment)


def clone(to):
    """A clone of this tree's commit, as a maintainer's checkout."""
    cloned = run("git", "clone", "-q", str(SOURCE_DIR), str(to))
    assert cloned.returncode == 0, cloned
    for setting in (("user.name", "daywall test"), ("user.email", "test@daywall.invalid")):
        run("git", "-C", str(to), "config", *setting)
    return to


def release(tree, out, environment):
    return run(str(tree / "tools/release.sh"), "--out", str(out), cwd=tree, env=environment, timeout=3600)


@pytest.fixture(scope="module")
def releases(signing, tmp_path_factory):
    """The release made twice from the same commit, each into a directory of
    its own: the two release directories and the commit's time."""
    tree = clone(tmp_path_factory.mktemp("clone") / "daywall")
    made = []
    for run_number in (1, 2):
        out = tmp_path_factory.mktemp(f"dist{run_number}")
        ran = release(tree, out, signing)
        assert ran.returncode == 0, ran.stderr[-5000:]
        made.append(out / NAME)
    committed = int(run("git", "-C", str(tree), "log", "-1", "--format=%ct").stdout)
    return made, committed


@pytest.mark.parametrize("change, said", [
    (lambda tree, env: (tree / "README.md").write_text("changed\n"), "the tree has changes that no commit holds"),
    (lambda tree, env: (tree / "notes.txt").write_text("mine\n"), "the tree has changes that no commit holds"),
    (lambda tree, env: run("git", "-C", str(tree), "tag", f"v{VERSION}", "HEAD~1"),
     f"daywall {VERSION} was released from"),
    (lambda tree, env: commit_news(tree, f"## {VERSION} (", "## 0.0.9 ("), f"NEWS.md does not describe {VERSION}"),
    (lambda tree, env: env.pop("DAYWALL_SIGNING_KEY"), "DAYWALL_SIGNING_KEY does not name the signing key"),
], ids=["an uncommitted change", "an untracked file", "a version released from another commit",
        "a version that NEWS.md does not describe", "no signing key"])
def test_a_release_is_refused_and_nothing_made(signing, tmp_path, change, said):
    tree = clone(tmp_path / "daywall")
    environment = dict(signing)
    change(tree, environment)
    out = tmp_path / "dist"
    ran = release(tree, out, environment)
    assert ran.returncode == 1, ran
    assert said in ran.stderr, ran
    assert not out.exists()


def commit_news(tree, old, new):
    news = tree / "NEWS.md"
    news.write_text(news.read_text().replace(old, new, 1))
    assert run("git", "-C", str(tree), "commit", "-qam", "NEWS.md").returncode == 0


def test_the_release_holds_every_file_summed_and_signed(releases):
    (made, _), _ = releases
    assert sorted(p.name for p in made.iterdir()) == FILES
    checked = run("sha256sum", "--strict", "-c", "SHA256SUMS", cwd=made)
    assert checked.returncode == 0, checked
    assert sorted(line.split(": ")[0] for line in checked.stdout.splitlines()) == \
        sorted(name for name in FILES if name not in ("SHA256SUMS", "SHA256SUMS.asc", "apt"))
    verified = run("gpgv", "--keyring", str(made / "daywall-archive-keyring.gpg"), "SHA256SUMS.asc", "SHA256SUMS",
                   cwd=made)
    assert verified.returncode == 0 and "Good signature" in verified.stderr, verified
    # A changed sum is caught.
    altered = made.parent / "altered"
    altered.write_bytes((made / "SHA256SUMS").read_bytes().replace(b"  daywall", b"  daywalk", 1))
    assert run("gpgv", "--keyring", str(made / "daywall-archive-keyring.gpg"), str(made / "SHA256SUMS.asc"),
               str(altered)).returncode != 0


def test_each_package_is_built_for_its_release_and_architecture(releases):
    (made, _), _ = releases
    for (release, arch), name in DEBS.items():
        fields = run("dpkg-deb", "-f", str(made / name), "Version", "Architecture", "Depends").stdout
        assert f"Version: {VERSION}~deb{12 if release == 'bookworm' else 13}u1\n" in fields, name
        assert f"Architecture: {arch}\n" in fields, name
        # Linked against its release's libraries: Debian 13 renamed libcurl
        # for 64-bit time.
        assert ("libcurl4t64" in fields) == (release == "trixie"), fields
        program = run("dpkg-deb", "--fsys-tarfile", str(made / name), text=False).stdout
        with tarfile.open(fileobj=io.BytesIO(program)) as files:
            elf = files.extractfile("./usr/bin/daywall").read(20)
        assert elf[18] == {"amd64": 62, "arm64": 183}[arch], name


def test_the_source_archive_is_the_commit_at_its_time(releases):
    (made, _), committed = releases
    with tarfile.open(made / f"{NAME}.tar.gz") as archive:
        members = archive.getmembers()
    assert {m.name.split("/", 1)[0] for m in members} == {NAME}
    assert {m.mtime for m in members} == {committed}
    listed = run("git", "-C", str(SOURCE_DIR), "ls-tree", "-r", "--name-only", "HEAD").stdout.split()
    assert sorted(m.name.split("/", 1)[1] for m in members if m.isfile()) == sorted(listed)


def test_a_second_run_from_the_same_commit_gives_the_same_bytes(releases):
    (first, second), _ = releases

    def files(root):
        return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}

    made, again = files(first), files(second)
    assert sorted(made) == sorted(again)
    assert [name for name in made if made[name] != again[name]] == []


def test_each_suite_of_the_repository_is_signed_and_holds_its_packages(releases):
    (made, _), _ = releases
    keyring = str(made / "daywall-archive-keyring.gpg")
    for release in ("bookworm", "trixie"):
        dists = made / "apt" / "dists" / release
        for signed in (["InRelease"], ["Release.gpg", "Release"]):
            verified = run("gpgv", "--keyring", keyring, *signed, cwd=dists)
            assert verified.returncode == 0, verified
        for arch in ("amd64", "arm64"):
            packages = (dists / "main" / f"binary-{arch}" / "Packages").read_text()
            packed = (dists / "main" / f"binary-{arch}" / "Packages.gz").read_bytes()
            assert gzip.decompress(packed).decode() == packages
            filename = re.search(r"^Filename: (.*)$", packages, re.MULTILINE).group(1)
            assert Path(filename).name == DEBS[(release, arch)]
            assert (made / "apt" / filename).read_bytes() == (made / DEBS[(release, arch)]).read_bytes()


def readme_block(opening):
    """The README's sh block that opens with the line opening."""
    for block in re.findall(r"^```sh\n(.*?)^```", README, re.MULTILINE | re.DOTALL):
        if block.startswith(opening):
            return block
    raise AssertionError(f"no sh block opening with {opening!r} in the README")


class Repository:
    """A directory served over HTTP on loopback in a network namespace of the
    test's own, and a clean root of a Debian release run in that namespace
    (its changes kept), which reaches nothing else."""

    def __init__(self, tmp_path, release):
        self.release = release
        self.served = tmp_path / "served"
        self.served.mkdir()
        self.changes = tmp_path / "root"
        self.port = 8080
        self.server = subprocess.Popen(
            ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec python3 -m http.server -b 127.0.0.1 "$0" -d "$1"',
             str(self.port), str(self.served)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_until(lambda: self.in_namespace("python3", "-c", f"import socket; socket.create_connection("
                                             f"('127.0.0.1', {self.port}), 1)").returncode == 0, 30,
                   "the repository's server")

    @property
    def address(self):
        return f"http://127.0.0.1:{self.port}"

    def in_namespace(self, *command, **options):
        return run("nsenter", f"--net=/proc/{self.server.pid}/ns/net", "--", *command, **options)

    def publish(self, repository):
        """repository's files at the address, as an upload puts them there:
        dated now (the server answers apt's If-Modified-Since by the date)."""
        shutil.rmtree(self.served)
        shutil.copytree(repository, self.served, copy_function=shutil.copy)

    def in_root(self, script, cwd, network=False):
        """script run by sh in the root, in cwd; with the machine's network
        (to put Debian's packages there) or in the namespace."""
        command = [str(SOURCE_DIR / "tools/debian-root.sh"), *([] if network else ["--kept"]), "--changes",
                   str(self.changes), "--bind", str(cwd), self.release, "--", "sh", "-ec", script]
        if network:
            return run(*command, cwd=cwd, timeout=900)
        return self.in_namespace(*command, cwd=cwd, timeout=900)

    def prepare(self, cwd, deb=None):
        """sudo, and what deb depends on and recommends, from Debian's
        archive (nothing of daywall's); and apt's yes to its question, which
        the user gives at the keyboard."""
        needs = ["sudo"]
        if deb:
            fields = run("dpkg-deb", "-f", str(deb), "Depends", "Recommends").stdout
            needs += [line.split(": ", 1)[1] for line in fields.splitlines()]
        prepared = self.in_root(f"apt-get satisfy -y -q '{', '.join(needs)}'\n"
                                "echo 'APT::Get::Assume-Yes \"true\";' >/etc/apt/apt.conf.d/90yes", cwd,
                                network=True)
        assert prepared.returncode == 0, prepared.stdout[-3000:] + prepared.stderr[-3000:]

    def close(self):
        self.server.kill()
        self.server.wait(10)


@pytest.fixture
def repository(request, tmp_path):
    served = Repository(tmp_path, request.param)
    yield served
    served.close()


def earlier_repository(signing, made, committed, release, to):
    """A repository holding an earlier version of release's package (its
    version lowered, nothing else), signed with the same key a day before the
    release (apt takes no repository dated before the one it has)."""
    arch = "amd64"
    to.mkdir()
    unpacked = to / "unpacked"
    assert run("dpkg-deb", "-R", str(made / DEBS[(release, arch)]), str(unpacked)).returncode == 0
    control = unpacked / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: 0.2.1~deb{12 if release == 'bookworm' else 13}u1",
                              control.read_text(), flags=re.MULTILINE))
    pool = to / "apt" / "pool" / release / "main" / "d" / "daywall"
    pool.mkdir(parents=True)
    built = run("dpkg-deb", "--root-owner-group", "-b", str(unpacked), str(pool / "daywall_earlier_amd64.deb"))
    assert built.returncode == 0, built
    indexed = run(str(SOURCE_DIR / "tools/apt-repository.sh"), str(to / "apt"),
                  env={**signing, "SOURCE_DATE_EPOCH": str(committed - 86400)})
    assert indexed.returncode == 0, indexed
    return to / "apt"


def installed_version(repository, cwd):
    shown = repository.in_root("dpkg-query -W -f '${Version} ${Status}' daywall", cwd)
    return shown.stdout if shown.returncode == 0 else None


@pytest.mark.parametrize("repository", ["bookworm", "trixie"], indirect=True)
def test_the_repository_installs_then_upgrades_daywall_as_the_readme_says(releases, signing, repository, tmp_path):
    (made, _), committed = releases
    release = repository.release
    repository.prepare(made, made / DEBS[(release, "amd64")])

    # An earlier version published first, installed as the README says, in
    # the folder where the user downloaded the keyring.
    repository.publish(earlier_repository(signing, made, committed, release, tmp_path / "earlier"))
    steps = readme_block("sudo install -m 0644 daywall-archive-keyring.gpg /etc/apt/keyrings/")
    assert README_ADDRESS in steps
    installed = repository.in_root(steps.replace(README_ADDRESS, repository.address), made)
    assert installed.returncode == 0, installed.stdout[-3000:] + installed.stderr[-3000:]
    number = 12 if release == "bookworm" else 13
    assert installed_version(repository, made) == f"0.2.1~deb{number}u1 install ok installed"

    # This release published to the same address: apt upgrade takes it.
    repository.publish(made / "apt")
    upgraded = repository.in_root("apt-get update -q && apt-get upgrade -y -q", made)
    assert upgraded.returncode == 0, upgraded.stdout[-3000:] + upgraded.stderr[-3000:]
    assert installed_version(repository, made) == f"{VERSION}~deb{number}u1 install ok installed"
    units = repository.in_root("ls /usr/lib/systemd/user/ /lib/systemd/user/ 2>/dev/null", made).stdout.split()
    assert {"daywall.service", "daywall.timer", "daywall-logon.timer"} <= set(units), units
    # Offline, the program says what it could not reach.
    ran = repository.in_root("cd /tmp && status=0 && daywall || status=$?; echo \"status $status\"", made)
    assert "Get https://www.bing.com/: Could not resolve host: www.bing.com" in ran.stderr, ran
    assert ran.stdout.strip().endswith("status 1"), ran


@pytest.mark.parametrize("repository", ["bookworm"], indirect=True)
def test_a_repository_altered_after_signing_is_refused_and_nothing_installed(releases, repository, tmp_path):
    (made, _), _ = releases
    altered = tmp_path / "altered"
    shutil.copytree(made / "apt", altered)
    in_release = altered / "dists" / "bookworm" / "InRelease"
    text = in_release.read_text()
    assert "Label: daywall\n" in text
    in_release.write_text(text.replace("Label: daywall\n", "Label: dayvvall\n"))
    repository.prepare(made)
    repository.publish(altered)
    steps = readme_block("sudo install -m 0644 daywall-archive-keyring.gpg /etc/apt/keyrings/")
    refused = repository.in_root(steps.replace(README_ADDRESS, repository.address), made)
    assert refused.returncode != 0
    assert "NO_PUBKEY" in refused.stderr or "BADSIG" in refused.stderr or "not signed" in refused.stderr, refused
    assert installed_version(repository, made) is None
