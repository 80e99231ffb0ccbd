"""The image store: what is kept under the image's name, and how a run ends
when the store or the image cannot be had."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import (IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET, PAGE_HOST, first_run_entries,
                      page_with, store_files)
from portal import Reply

IMAGE_URL = "https://cn.bing.com" + IMAGE_TARGET


@pytest.mark.parametrize("status", [404, 403, 500, 300])
def test_an_image_answered_with_an_error_status_is_not_stored(portal, daywall, workdir, status):
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(status=status, body=b"<html>error page</html>"))
    run = daywall()
    assert run.returncode == 1
    assert run.entries == first_run_entries()[:2] + [
        f"Couln't Download Image\nGet {IMAGE_URL}: the server answered with status {status}"]
    assert store_files(workdir) == []

    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES))
    later = daywall()
    assert (later.returncode, later.entries) == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES


BROKEN_COPIES = [
    ("connection closed early", Reply(body=IMAGE_BYTES, cut_after=50000),
     f"transfer closed with {len(IMAGE_BYTES) - 50000} bytes remaining to read"),
    ("connection reset", Reply(body=IMAGE_BYTES, cut_after=50000, reset=True), "Recv failure: Connection reset by peer"),
]


@pytest.mark.parametrize("case, reply, error", BROKEN_COPIES, ids=[c[0] for c in BROKEN_COPIES])
def test_a_copy_that_breaks_off_leaves_no_partial_image_and_a_later_run_downloads_afresh(portal, daywall, workdir,
                                                                                        case, reply, error):
    portal.route(IMAGE_HOST, IMAGE_TARGET, reply)
    run = daywall()
    assert run.returncode == 1
    assert run.entries == first_run_entries()[:2] + [f"Couldn't Save Image\n{error}"]
    assert store_files(workdir) == []

    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES))
    later = daywall()
    assert (later.returncode, later.entries) == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES


def test_an_empty_image_is_stored_as_an_empty_file(portal, daywall, workdir):
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=b""))
    run = daywall()
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == b""


@pytest.mark.parametrize("value, shown", [
    (b"/th?id=OHR/Picture.jpg", "th?id=OHR/Picture.jpg"),
    (b"/th?id=../../../etc/x.jpg", "th?id=../../../etc/x.jpg"),
    (b"/th?id=OHR\\Picture.jpg", "th?id=OHR\\Picture.jpg"),
    (b"/th?id=OHR\0Picture.jpg", "th?id=OHR\0Picture.jpg"),
], ids=["slash", "dot-dot", "backslash", "NUL byte"])
def test_a_name_that_is_not_a_plain_file_name_is_refused(portal, daywall, workdir, tmp_path, value, shown):
    portal.route(PAGE_HOST, "/", Reply(body=page_with(value)))
    run = daywall()
    assert run.returncode == 1
    assert run.entries == [f"Image URL found: {shown}",
                           "Couldn't Create File\nthe image's name is not a plain file name"]
    assert portal.requests_to(IMAGE_HOST) == []
    assert store_files(workdir) == []
    assert sorted(p.name for p in workdir.iterdir()) == [".data"]


def test_a_file_already_under_the_image_name_is_used_unchanged(portal, daywall, workdir):
    (workdir / ".data").mkdir()
    (workdir / ".data" / IMAGE_NAME).write_bytes(b"left by an earlier run")
    run = daywall()
    assert run.returncode == 0
    assert run.entries == [first_run_entries()[0], "Image file already existed. skip download.", "Enjoy, bye."]
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == b"left by an earlier run"
    assert portal.requests_to(IMAGE_HOST) == []


def test_a_store_path_that_is_a_file_ends_the_run(portal, daywall, workdir):
    (workdir / ".data").write_bytes(b"not a directory")
    run = daywall()
    assert run.returncode == 1
    assert run.entries == [first_run_entries()[0], "Error finding directory:\nstat ./.data/: Not a directory"]
    assert (workdir / ".data").read_bytes() == b"not a directory"
    assert portal.requests_to(IMAGE_HOST) == []


@pytest.fixture
def public_dir(certs, namespace, tmp_path):
    """A directory that an unprivileged user can reach, with what its run needs:
    root ignores permissions, so these cases run as nobody. pytest's own
    directories are root's alone, so it is a file system of its own over /srv,
    in the test command's mount namespace: it goes with the namespace however
    the test ends."""
    top = Path("/srv")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=64m", "daywall-public", str(top)], check=True)
    try:
        shutil.copy(certs.ca_file, top / "ca.pem")
        (top / "ca.pem").chmod(0o644)
        yield top
    finally:
        subprocess.run(["umount", "-l", str(top)], check=True)


UNPRIVILEGED = [
    # (case, prepare the working directory, exit status, image requests, entries after "Image URL found",
    #  the store's files afterwards, None where there is no store)
    ("working directory not writable", lambda work: None, 1, 0,
     ["Couldn't Create Directory\nmkdir ./.data/: Permission denied"], None),
    ("store not writable", lambda work: (work / ".data").mkdir(mode=0o755), 1, 1,
     [f"Downloading image file to: ./.data/{IMAGE_NAME}",
      f"Couldn't Create File\nopen ./.data/{IMAGE_NAME}: Permission denied"], []),
    # The image's path cannot be examined: taken as present, nothing is fetched.
    ("store not searchable", lambda work: (work / ".data").mkdir(mode=0o600), 0, 0,
     ["Image file already existed. skip download.", "Enjoy, bye."], []),
]


@pytest.mark.parametrize("case, prepare, status, requests, entries, store", UNPRIVILEGED,
                         ids=[c[0] for c in UNPRIVILEGED])
def test_permissions_of_an_unprivileged_user(portal, daywall, public_dir, case, prepare, status, requests, entries,
                                             store):
    work = public_dir / "work"
    work.mkdir(mode=0o755)
    prepare(work)
    config = public_dir / "config"
    config.mkdir()
    os.chown(config, 65534, 65534)
    run = daywall(cwd=work, user=65534, env={"SSL_CERT_FILE": str(public_dir / "ca.pem"),
                                                 "XDG_CONFIG_HOME": str(config), "HOME": str(public_dir)})
    assert run.returncode == status
    assert run.entries == [first_run_entries()[0]] + entries
    assert len(portal.requests_to(IMAGE_HOST)) == requests
    # Nothing else in the working directory, nothing in the store (read as root).
    assert [p.name for p in work.iterdir()] == ([] if store is None else [".data"])
    assert store_files(work) == store
