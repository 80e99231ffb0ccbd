"""The image store: what is kept under the image's name, and how a run ends
when the store or the image cannot be had."""

import os
import re
import shutil
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import (DAYWALL, IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET, IMAGE_URL, PAGE_HOST,
                      first_run_entries, page_with, store_files)
from portal import Reply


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


# (case, reply, a pattern of the error that follows "Couldn't Save Image")
BROKEN_COPIES = [
    # libcurl 7.88 (Debian 12) takes the close without TLS's own closing
    # message for the end of the connection, 8.14 (Debian 13) for an error.
    ("connection closed early", Reply(body=IMAGE_BYTES, cut_after=50000),
     f"transfer closed with {len(IMAGE_BYTES) - 50000} bytes remaining to read"
     r"|OpenSSL SSL_read: OpenSSL/[\d.]+: error:0A000126:SSL routines::unexpected eof while reading, errno 0"),
    ("connection reset", Reply(body=IMAGE_BYTES, cut_after=50000, reset=True), "Recv failure: Connection reset by peer"),
]


@pytest.mark.parametrize("case, reply, error", BROKEN_COPIES, ids=[c[0] for c in BROKEN_COPIES])
def test_a_copy_that_breaks_off_leaves_no_partial_image_and_a_later_run_downloads_afresh(portal, daywall, workdir,
                                                                                        case, reply, error):
    portal.route(IMAGE_HOST, IMAGE_TARGET, reply)
    run = daywall()
    assert run.returncode == 1
    assert run.entries[:2] == first_run_entries()[:2]
    assert len(run.entries) == 3 and re.fullmatch(f"Couldn't Save Image\n(?:{error})", run.entries[2]), run.entries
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


# What the store asks of the kernel for the image's file, on both of its paths.
# The file is opened unnamed (O_TMPFILE) or under a hidden temporary name,
# written, made durable, then given the image's name, so that a machine that
# loses power after a run finds the whole image under that name, or none.
OPENED = re.compile(r'^(?:open|openat|creat)\((?:[^,]+, )?"\./\.data/([^"]*)", ([A-Z_|]+)[^=]*= (\d+)$')
WRITTEN = re.compile(r"^(?:write|writev|pwrite64|pwritev|pwritev2)\((\d+), .* = \d+$")
SYNCED = re.compile(r"^(?:fsync|fdatasync)\((\d+)\) += 0$")
DUPLICATED = re.compile(r"^(?:dup|dup2|dup3|fcntl)\((\d+)(?:, F_DUPFD\w*)?[^=]*= (\d+)$")
CLOSED = re.compile(r"^close\((\d+)\) += ")
LINKED = re.compile(r'^linkat\((?:AT_FDCWD, "/proc/self/fd/(\d+)"|(\d+), "")[^=]*"\./\.data/([^"]*)"[^=]*= 0$')
RENAMED = re.compile(r'^rename(?:at2?)?\((?:AT_FDCWD, )?"\./\.data/([^"]*)", (?:AT_FDCWD, )?"\./\.data/([^"]*)"'
                     r'[^=]*= 0$')


def image_file_calls(lines):
    """The calls made on the image's open file, in order: "open", "write",
    "sync" and "name" (when it gets the image's name)."""
    calls, descriptors, temporary = [], set(), None
    for line in lines:
        if match := OPENED.match(line):
            name, flags, fd = match.groups()
            if "O_TMPFILE" in flags or ("O_CREAT" in flags and name.startswith(f".{IMAGE_NAME}.")):
                descriptors, temporary = {fd}, name or None
                calls.append("open")
        elif (match := WRITTEN.match(line)) and match.group(1) in descriptors:
            calls.append("write")
        elif (match := SYNCED.match(line)) and match.group(1) in descriptors:
            calls.append("sync")
        elif (match := DUPLICATED.match(line)) and match.group(1) in descriptors:
            descriptors.add(match.group(2))
        elif match := CLOSED.match(line):
            descriptors.discard(match.group(1))
        elif (match := LINKED.match(line)) and (match.group(1) or match.group(2)) in descriptors:
            calls.append(f"name {match.group(3)}")
        elif (match := RENAMED.match(line)) and temporary and match.group(1) == temporary:
            calls.append(f"name {match.group(2)}")
    return calls


@pytest.mark.parametrize("disk", ["small_disk", "no_tmpfile_disk"], ids=["unnamed file", "hidden temporary"])
def test_the_image_is_on_disk_before_it_gets_its_name(portal, base_env, request, tmp_path, disk):
    workdir = request.getfixturevalue(disk)
    trace = tmp_path / "trace"
    # One file per thread (-ff): the calls of one thread, in their order.
    result = subprocess.run(["strace", "-ff", "-qq", "-e", "signal=none", "-o", str(trace), "-e",
                             "trace=open,openat,creat,write,writev,pwrite64,pwritev,pwritev2,fsync,fdatasync,"
                             "dup,dup2,dup3,fcntl,close,linkat,rename,renameat,renameat2", DAYWALL],
                            cwd=workdir, env=base_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    calls = [image_file_calls(path.read_text(errors="replace").splitlines())
             for path in tmp_path.glob("trace.*")]
    calls = [each for each in calls if each]
    assert len(calls) == 1, calls
    summary = " ".join(calls[0])
    assert re.fullmatch(rf"open( write)+ sync name {re.escape(IMAGE_NAME)}", summary), summary


def leftover(path):
    """A hidden temporary that a killed run left: nobody holds its lock."""
    path.write_bytes(b"x" * 1000)


def user_notes(path):
    path.write_bytes(b"the user's own notes")


def a_fifo(path):
    os.mkfifo(path)


def a_link_to_a_photo(path):
    photo = path.parent.parent / "photo.jpg"
    photo.write_bytes(b"the user's photo")
    path.symlink_to(photo)


STORE_NEIGHBOURS = [
    # (case, name in the store, how it is made, whether a run leaves it there)
    ("a killed run's temporary", ".OHR.Yesterday_UHD.jpg.a1B2c3", leftover, False),
    ("a hidden file of the user's, not an image's", ".notes.txt.a1B2c3", user_notes, True),
    ("a visible file with a temporary's ending", "OHR.Yesterday_UHD.jpg.a1B2c3", user_notes, True),
    ("a pipe with a temporary's name", ".OHR.Pipe_UHD.jpg.Zz9Zz9", a_fifo, True),
    ("a link with a temporary's name", ".OHR.Link_UHD.jpg.q1W2e3", a_link_to_a_photo, True),
]


def test_a_run_removes_only_what_killed_runs_left_in_the_store(portal, daywall, no_tmpfile_disk):
    # Where the store has no unnamed files, a run first removes the hidden
    # temporaries of killed runs; everything else in the store is someone's.
    store = no_tmpfile_disk / ".data"
    store.mkdir()
    for _, name, make, _ in STORE_NEIGHBOURS:
        make(store / name)
    run = daywall(cwd=no_tmpfile_disk)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert store_files(no_tmpfile_disk) == sorted(
        [IMAGE_NAME] + [name for _, name, _, stays in STORE_NEIGHBOURS if stays])
    assert (store / ".notes.txt.a1B2c3").read_bytes() == b"the user's own notes"
    assert stat.S_ISFIFO((store / ".OHR.Pipe_UHD.jpg.Zz9Zz9").lstat().st_mode)
    assert (store / ".OHR.Link_UHD.jpg.q1W2e3").read_bytes() == b"the user's photo"


def descendants(pid):
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listed:
            children += [int(child) for child in listed.read().split()]
    return children + [grandchild for child in children for grandchild in descendants(child)]


def holds_open(pid, path):
    path = os.path.realpath(path)
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return False


def test_a_temporary_that_took_a_leftovers_name_is_not_removed_under_its_writer(portal, base_env, no_tmpfile_disk):
    # A run's clean-up opens a killed run's leftover by its name, then locks it.
    # Between the two, another run's clean-up may remove the leftover, and a
    # third run's temporary may come to have the same name (its six random
    # characters the same). The lock is then on the file that is gone; the
    # name leads to a file its writer holds. Here the first run is held at its
    # lock by strace, and the test gives the name to the writer's file, as such
    # a run would.
    store = no_tmpfile_disk / ".data"
    resume = threading.Event()
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES, stall_after=50000, resume=resume))
    writer = subprocess.Popen([DAYWALL], cwd=no_tmpfile_disk, env=base_env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    cleaner = None
    try:
        for _ in range(300):
            names = store_files(no_tmpfile_disk) or []
            if names and (store / names[0]).stat().st_size == 50000:
                break
            time.sleep(0.1)
        else:
            pytest.fail(f"the writer's temporary did not reach 50000 bytes in 30 s: {names}")
        [name] = names
        # The writer's file steps aside for a moment, and a leftover takes its name.
        os.rename(store / name, store / "aside")
        leftover(store / name)

        portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES))
        cleaner = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e",
                                    "inject=flock:delay_enter=4000000:when=1", DAYWALL], cwd=no_tmpfile_disk,
                                   env=base_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        # Until the cleaner has the leftover open, and waits 4 s to lock it.
        deadline = time.time() + 30
        while not any(holds_open(pid, store / name) for pid in descendants(cleaner.pid)):
            assert cleaner.poll() is None, cleaner.communicate()
            assert time.time() < deadline, "the second run did not open the leftover within 30 s"
            time.sleep(0.01)
        # Another run's clean-up removes the leftover; the writer's file has its name again.
        os.unlink(store / name)
        os.rename(store / "aside", store / name)

        cleaned, cleaner_log = cleaner.communicate(timeout=60)
        assert (cleaner.returncode, cleaned) == (0, b""), cleaner_log
        resume.set()
        written, writer_log = writer.communicate(timeout=60)
    finally:
        for process in (writer, cleaner):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
    # The writer's copy was left alone, so it completed and named its image.
    assert (writer.returncode, written) == (0, b""), writer_log
    assert store_files(no_tmpfile_disk) == [IMAGE_NAME]
    assert (store / IMAGE_NAME).read_bytes() == IMAGE_BYTES
