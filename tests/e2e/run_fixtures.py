"""The fixtures of every suite: the network namespace in which the portal's
two host names lead to loopback, the stand-in portal there with a test CA's
certificate, and daywall run as a user would, in a working directory and a
configuration of its own."""

import errno
import os
import subprocess
import time

import pytest

import tls
from harness import (DAYWALL, DEFAULT_HOSTS, DEFAULT_PAGE, IMAGE_BYTES, IMAGE_HOST, IMAGE_TARGET, PAGE_HOST, Run,
                     log_entries, only_loopback)
from portal import Portal, Reply


@pytest.fixture(scope="session")
def namespace(tmp_path_factory):
    # Refuse to run where the program could reach any other host.
    assert only_loopback(), "run the end-to-end tests under 'unshare -n -m'"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = tmp_path_factory.mktemp("etc") / "hosts"
    hosts.write_text(DEFAULT_HOSTS)
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    return hosts


@pytest.fixture
def hosts(namespace):
    """Rewrites the namespace's hosts file for one test."""
    yield namespace.write_text
    namespace.write_text(DEFAULT_HOSTS)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return tls.make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="session")
def server(namespace, certs):
    return Portal(certs.server_context)


@pytest.fixture
def portal(server, certs):
    """The stand-in portal, serving by default a page and its image."""
    server.reset(certs.server_context)
    server.route(PAGE_HOST, "/", Reply(body=DEFAULT_PAGE))
    server.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES))
    yield server
    server.released.set()


@pytest.fixture
def config_home(tmp_path):
    path = tmp_path / "config"
    path.mkdir()
    return path


@pytest.fixture
def workdir(tmp_path):
    path = tmp_path / "work"
    path.mkdir()
    return path


@pytest.fixture
def base_env(certs, config_home):
    environment = {
        "PATH": "/usr/bin:/bin",
        "HOME": str(config_home.parent),
        "SSL_CERT_FILE": str(certs.ca_file),
        "GSETTINGS_BACKEND": "keyfile",
        "XDG_CONFIG_HOME": str(config_home),
    }
    # The log is stamped in local time: the time zone of whoever runs the
    # tests, in which they read the stamps too.
    if "TZ" in os.environ:
        environment["TZ"] = os.environ["TZ"]
    return environment


@pytest.fixture
def daywall(workdir, base_env):
    """Runs daywall in workdir; env entries set to None are removed."""

    def run(env=None, cwd=None, args=(), user=None, timeout=120, **popen):
        environment = dict(base_env)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        command = [DAYWALL, *args]
        if user:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *command]
        started = time.time()
        result = subprocess.run(command, cwd=cwd or workdir, env=environment, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **popen)
        ended = time.time()
        assert result.stdout == b""
        zone = environment.get("TZ") if environment.get("TZ") != os.environ.get("TZ") else None
        return Run(result.returncode, result.stderr, log_entries(result.stderr, started, ended, zone), started,
                   ended)

    return run


@pytest.fixture
def runtime_dir(tmp_path):
    """A private XDG_RUNTIME_DIR, where systemd puts the session bus."""
    path = tmp_path / "runtime"
    path.mkdir(mode=0o700)
    return path


@pytest.fixture
def small_disk(tmp_path):
    """A working directory on a file system of 1 MiB, mounted in the test
    command's own mount namespace."""
    path = tmp_path / "small"
    path.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "daywall-test", str(path)], check=True)
    yield path
    subprocess.run(["umount", "-l", str(path)], check=True)


@pytest.fixture
def no_tmpfile_disk(tmp_path):
    """A working directory on a file system without unnamed files (O_TMPFILE),
    as NFS home directories and FAT or exFAT drives are: a FUSE mount (bindfs)
    of a directory, in the test command's own mount namespace. The kernel here
    has no FAT driver to mount an image with."""
    backing, path = tmp_path / "backing", tmp_path / "no-tmpfile"
    backing.mkdir()
    path.mkdir()
    subprocess.run(["bindfs", str(backing), str(path)], check=True, timeout=30)
    try:
        with pytest.raises(OSError) as refused:
            os.close(os.open(path, os.O_TMPFILE | os.O_RDWR, 0o600))
        assert refused.value.errno == errno.EOPNOTSUPP
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True, timeout=30)
