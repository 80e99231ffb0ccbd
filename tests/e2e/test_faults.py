"""Faults a user's machine and network bring: a full disk, connections that
break off or stall, certificates that must be refused, runs that overlap or are
killed. Whatever happens, the store holds the complete image or nothing, and
the log and the exit status say which."""

import hashlib
import os
import random
import signal
import subprocess
import threading
import time

import pytest

import tls
from harness import (DAYWALL, DEFAULT_HOSTS, DEFAULT_PAGE, IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET,
                      IMAGE_URL, PAGE_HOST, PAGE_URL, Run, first_run_entries, log_entries, page_with, store_files,
                      wait_until)
from portal import Portal, Reply, Stream

FOUND = f"Image URL found: {IMAGE_TARGET[1:]}"
DOWNLOADING = f"Downloading image file to: ./.data/{IMAGE_NAME}"
MIB = 1024 * 1024


def image_of(size):
    """Bytes without a pattern, so that a lost or misplaced piece shows."""
    return random.Random(size).randbytes(size)


class Child:
    """A daywall run started in the background. Where measured, GNU time starts
    it and reports its peak resident memory: the kernel's own figure for a child
    of this process would start at this process's size (the portal holds the
    page here), since a process's peak outlives its exec."""

    def __init__(self, cwd, env, gate=None, measured=False, report=None, hosts=None):
        command, stdin = [DAYWALL], subprocess.DEVNULL
        if gate is not None:
            # Waits for one line on the gate, then becomes daywall.
            command, stdin = ["/bin/sh", "-c", 'read -r _; exec "$0" </dev/null', DAYWALL], gate
        self.report = report if measured else None
        if self.report is not None:
            command = ["/usr/bin/time", "-f", "%M", "-o", str(self.report), *command]
        if hosts is not None:
            # A hosts file of the run's own, in a mount namespace of its own.
            command = ["unshare", "-m", "--", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts),
                       *command]
        self.started = time.time()
        self.process = subprocess.Popen(command, cwd=cwd, env=env, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stderr = b""

    def read_entry_until(self, text, timeout):
        """Reads the log until an entry holding text has arrived."""
        deadline = time.time() + timeout
        while text.encode() not in self.stderr:
            assert time.time() < deadline, f"no {text!r} in the log within {timeout} s: {self.stderr!r}"
            chunk = os.read(self.process.stderr.fileno(), 4096)
            assert chunk, f"the log ended without {text!r}: {self.stderr!r}"
            self.stderr += chunk

    def kill(self):
        self.process.send_signal(signal.SIGKILL)

    def finish(self, timeout):
        """Waits for the end (killing the run after timeout seconds) and returns
        the Run and, where measured, the peak resident memory in bytes."""
        try:
            stdout, stderr = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError(f"the run was still going after {timeout} s")
        ended = time.time()
        self.stderr += stderr
        assert stdout == b""
        entries = log_entries(self.stderr, self.started, ended) if self.process.returncode >= 0 else None
        peak = None
        if self.report is not None:
            peak = int(self.report.read_text().split()[-1]) * 1024
        return Run(self.process.returncode, self.stderr, entries, self.started, ended), peak


@pytest.fixture
def start(workdir, base_env):
    children = []

    def launch(cwd=None, gate=None, measured=False, hosts=None):
        child = Child(cwd or workdir, base_env, gate, measured, workdir.parent / f"peak-{len(children)}", hosts)
        children.append(child)
        return child

    yield launch
    for child in children:
        if child.process.returncode is None:
            child.process.kill()
            child.process.wait()


@pytest.fixture(params=["tmpfs", "no unnamed files"])
def store_disk(request):
    """A working directory on each kind of file system the store may be on."""
    return request.getfixturevalue("small_disk" if request.param == "tmpfs" else "no_tmpfile_disk")


def temporaries(directory):
    """The hidden temporaries of images being written, in the store."""
    return [name for name in store_files(directory) or [] if name.startswith(f".{IMAGE_NAME}.")]


def wait_until_written(child, directory, size, timeout=30):
    """Waits until the run's open image file in directory's store holds size
    bytes (seen through /proc, whether the file has a name or not)."""
    store = os.path.realpath(directory / ".data") + "/"
    descriptors = f"/proc/{child.process.pid}/fd"
    deadline = time.time() + timeout
    while time.time() < deadline:
        for fd in os.listdir(descriptors):
            try:
                if (os.readlink(f"{descriptors}/{fd}").startswith(store)
                        and os.stat(f"{descriptors}/{fd}").st_size == size):
                    return
            except FileNotFoundError:
                pass
        assert child.process.poll() is None, f"the run ended before it had written {size} bytes"
        time.sleep(0.01)
    pytest.fail(f"the run did not write {size} bytes of the image within {timeout} s")


def used_bytes(path):
    stats = os.statvfs(path)
    return (stats.f_blocks - stats.f_bfree) * stats.f_frsize


def test_a_disk_that_fills_during_the_copy_leaves_nothing_behind(portal, daywall, small_disk):
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=image_of(4 * MIB)))
    run = daywall(cwd=small_disk)
    assert run.returncode == 1
    assert run.entries == [FOUND, DOWNLOADING,
                           f"Couldn't Save Image\nwrite ./.data/{IMAGE_NAME}: No space left on device"]
    assert store_files(small_disk) == []
    # Not even a file without a name holds on to the space it filled.
    assert used_bytes(small_disk) < 64 * 1024


def reset_cause(text):
    # libcurl words a reset by where it noticed it; the system's message is the same.
    return "Connection reset by peer" in text


# Where the server resets the connection; what the run then logs; whether the
# image ends up stored.
RESETS = [
    ("page head", PAGE_HOST, "/", Reply(head_cut_after=20, reset=True, delivered=True),
     [f"Get {PAGE_URL}: "], 1, None),
    # The page is searched as far as it arrived: no address in that part.
    ("page body before the address", PAGE_HOST, "/", Reply(body=page_with(IMAGE_TARGET.encode()) * 4,
                                                           cut_after=40, reset=True, delivered=True),
     ["Couldn't Find Image URL\nno image address with a file name on the page at " + PAGE_URL], 1, None),
    # ... and the address in the part that arrived is used.
    ("page body after the address", PAGE_HOST, "/", Reply(body=page_with(IMAGE_TARGET.encode()) + b"x" * 100000,
                                                          cut_after=4096, reset=True, delivered=True),
     first_run_entries(), 0, [IMAGE_NAME]),
    ("image head", IMAGE_HOST, IMAGE_TARGET, Reply(head_cut_after=20, reset=True, delivered=True),
     [FOUND, DOWNLOADING, f"Couln't Download Image\nGet {IMAGE_URL}: "], 1, []),
    ("image body", IMAGE_HOST, IMAGE_TARGET, Reply(body=image_of(4 * MIB), cut_after=MIB, reset=True),
     [FOUND, DOWNLOADING, "Couldn't Save Image\n"], 1, []),
]


@pytest.mark.parametrize("host, target, reply, expected, status, store",
                         [case[1:] for case in RESETS], ids=[case[0] for case in RESETS])
def test_a_reset_connection(portal, daywall, workdir, host, target, reply, expected, status, store):
    portal.route(host, target, reply)
    run = daywall()
    assert run.returncode == status
    assert len(run.entries) == len(expected)
    # The last entry is a fixed text followed by the cause, which is libcurl's.
    assert run.entries[:-1] == expected[:-1]
    assert run.entries[-1].startswith(expected[-1])
    if expected[-1].endswith((": ", "\n")):
        assert reset_cause(run.entries[-1][len(expected[-1]):]), run.entries[-1]
    assert store_files(workdir) == store
    if store:
        assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES


STALL = "Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds"

# A server that accepts and then goes silent: before its answer, and in the
# middle of the image.
STALLS = [
    ("page head", PAGE_HOST, "/", Reply(head_cut_after=0, head_stall=True),
     [f"Get {PAGE_URL}: {STALL}"], None),
    ("image body", IMAGE_HOST, IMAGE_TARGET, Reply(body=image_of(4 * MIB), stall_after=MIB),
     [FOUND, DOWNLOADING, f"Couldn't Save Image\n{STALL}"], []),
]


def test_a_stalled_server_ends_the_run_after_a_minute(portal, certs, start, tmp_path):
    """Each case at once, against a stand-in portal of its own on an address
    of its own, so that the minute is waited for once."""
    children = []
    for index, (_, host, target, reply, expected, store) in enumerate(STALLS):
        server = portal if index == 0 else Portal(certs.server_context, f"127.0.0.{index + 1}")
        server.route(PAGE_HOST, "/", Reply(body=DEFAULT_PAGE))
        server.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES))
        server.route(host, target, reply)
        hosts = tmp_path / f"hosts-{index}"
        hosts.write_text(DEFAULT_HOSTS.replace("127.0.0.1 ", f"127.0.0.{index + 1} "))
        workdir = tmp_path / f"work-{index}"
        workdir.mkdir()
        children.append((start(cwd=workdir, hosts=hosts), server, workdir, expected, store))
    for child, server, workdir, expected, store in children:
        run, _ = child.finish(timeout=150)
        server.released.set()
        assert (run.returncode, run.entries) == (1, expected)
        assert 55 <= run.ended - run.started < 100
        assert store_files(workdir) == store
        # Each run asked its own portal.
        assert server.requests_to(PAGE_HOST)


# Certificates that the trusted test CA signed, and that must be refused all the
# same: for other names (for both hosts, or for the page's host only, so that the
# image's handshake fails), or expired.
HANDSHAKES = [
    ("other names", "DNS:www.example.org", 30,
     [f"Get {PAGE_URL}: SSL: no alternative certificate subject name matches target host name '{PAGE_HOST}'"],
     None),
    ("page host only", f"DNS:{PAGE_HOST}", 30,
     [FOUND, DOWNLOADING, f"Couln't Download Image\nGet {IMAGE_URL}: SSL: no alternative certificate subject "
                          f"name matches target host name '{IMAGE_HOST}'"],
     []),
    ("expired", tls.NAMES, -1, [f"Get {PAGE_URL}: SSL certificate problem: certificate has expired"], None),
]


@pytest.mark.parametrize("names, days, expected, store", [case[1:] for case in HANDSHAKES],
                         ids=[case[0] for case in HANDSHAKES])
def test_a_certificate_that_does_not_hold_ends_the_run(portal, daywall, workdir, certs, names, days, expected,
                                                       store):
    portal.context = tls.faulty_context(certs, "faulty", names, days)
    run = daywall()
    # libcurl 8.14 (Debian 13) writes "hostname" where 7.88 (Debian 12) writes "host name".
    entries = [entry.replace("matches target hostname '", "matches target host name '") for entry in run.entries]
    assert (run.returncode, entries) == (1, expected)
    assert store_files(workdir) == store
    assert portal.requests_to(IMAGE_HOST) == []


@pytest.mark.parametrize("disk", ["workdir", "no_tmpfile_disk"], ids=["unnamed files", "no unnamed files"])
def test_eight_runs_started_together_all_end_well_with_one_complete_image(portal, start, request, disk):
    workdir = request.getfixturevalue(disk)
    image = image_of(MIB)
    # About two seconds for each image, so that the copies overlap.
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=image, pace_bytes=64 * 1024, pace_seconds=0.12))
    # Each run waits for a line on the gate, and all get theirs at once.
    gate_read, gate_write = os.pipe()
    children = [start(cwd=workdir, gate=gate_read) for _ in range(8)]
    os.close(gate_read)
    for child in children:
        child.started = time.time()
    os.write(gate_write, b"\n" * 8)
    os.close(gate_write)
    runs = [child.finish(timeout=120)[0] for child in children]
    for run in runs:
        assert run.returncode == 0, run.entries
        assert run.entries in (first_run_entries(),
                               [FOUND, "Image file already existed. skip download.", "Enjoy, bye."])
    assert sum(run.entries[1] == DOWNLOADING for run in runs) >= 2, "the runs did not overlap"
    assert store_files(workdir) == [IMAGE_NAME]
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == image


def test_runs_killed_during_the_copy_leave_no_trace_and_the_next_run_stores_the_image(portal, start, daywall,
                                                                                       store_disk, request):
    image = image_of(768 * 1024)
    offsets = random.Random(5).sample(range(1, len(image)), 5)
    unnamed = request.node.callspec.params["store_disk"] == "tmpfs"
    for offset in offsets:
        # The server sends the image up to offset and holds the rest back, and
        # the run is killed once it has written exactly that much.
        portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=image, stall_after=offset))
        child = start(cwd=store_disk)
        wait_until_written(child, store_disk, offset)
        child.kill()
        run, _ = child.finish(timeout=30)
        assert run.returncode == -signal.SIGKILL
        assert IMAGE_NAME not in store_files(store_disk), f"killed {offset} bytes into the copy"
        if unnamed:
            assert store_files(store_disk) == [], f"killed {offset} bytes into the copy"
            assert used_bytes(store_disk) < 64 * 1024, f"killed {offset} bytes into the copy"
        else:
            # The hidden temporary of this run alone: each run removes those that
            # killed runs left, so they never pile up.
            left = temporaries(store_disk)
            assert store_files(store_disk) == left and len(left) == 1, (offset, store_files(store_disk))
            assert (store_disk / ".data" / left[0]).stat().st_size == offset

    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=image))
    run = daywall(cwd=store_disk)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert store_files(store_disk) == [IMAGE_NAME]
    assert (store_disk / ".data" / IMAGE_NAME).read_bytes() == image


def test_a_run_leaves_the_temporary_of_another_run_that_is_still_going_alone(portal, start, daywall,
                                                                            no_tmpfile_disk):
    image = image_of(MIB)
    resume = threading.Event()
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=image, stall_after=MIB // 2, resume=resume))
    first = start(cwd=no_tmpfile_disk)
    wait_until_written(first, no_tmpfile_disk, MIB // 2)
    [going] = temporaries(no_tmpfile_disk)
    # A leftover of a killed run, for another day's image.
    (no_tmpfile_disk / ".data" / ".OHR.Yesterday_UHD.jpg.a1B2c3").write_bytes(b"x" * 1000)

    # A second run, meanwhile, downloads the whole image ...
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=image))
    second = daywall(cwd=no_tmpfile_disk)
    assert (second.returncode, second.entries) == (0, first_run_entries())
    assert store_files(no_tmpfile_disk) == sorted([IMAGE_NAME, going])

    # ... and the first, when its copy goes on, completes it too.
    resume.set()
    run, _ = first.finish(timeout=60)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert store_files(no_tmpfile_disk) == [IMAGE_NAME]
    assert (no_tmpfile_disk / ".data" / IMAGE_NAME).read_bytes() == image


def test_a_page_of_512_mib_is_searched_whole_and_held_once(portal, start, workdir):
    # 512 MiB of mark-up, then the line with the address: a size just past a
    # power of two, where a buffer that grows by doubling would hold it twice.
    # The server makes it as it sends it, a mebibyte at a time.
    line = b"<div>" + b"x" * 1012 + b"</div>\n"
    block = line * (MIB // len(line))
    blocks = 512 * MIB // len(block)
    tail = line * ((512 * MIB - blocks * len(block)) // len(line)) + page_with(IMAGE_TARGET.encode())
    size = blocks * len(block) + len(tail)
    # The length of each piece once it has left for the run.
    sent = []

    def chunks():
        for piece in [block] * blocks + [tail]:
            yield piece
            sent.append(len(piece))

    portal.route(PAGE_HOST, "/", Reply(body=Stream(size, chunks)))
    run, peak = start(measured=True).finish(timeout=300)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    # The page the run read, the address at its end, was past the power of two.
    page = wait_until(lambda: len(sent) == blocks + 1 and sum(sent), 30, "the last piece of the page sent")
    assert page > 512 * MIB, f"a page of {page} bytes"
    # One copy of the page, plus the program and its libraries.
    assert peak < size * 1.2 + 32 * MIB, f"peak resident memory {peak / MIB:.0f} MiB"


def test_an_image_of_256_mib_is_stored_whole_without_being_held_in_memory(portal, start, workdir):
    # Each mebibyte carries its number, so that a lost or misplaced one shows.
    noise = image_of(MIB - 8)
    count = 256
    expected = hashlib.sha256()

    def chunks():
        for number in range(count):
            yield number.to_bytes(8, "big") + noise

    for chunk in chunks():
        expected.update(chunk)
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=Stream(count * MIB, chunks)))
    run, peak = start(measured=True).finish(timeout=300)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    stored = workdir / ".data" / IMAGE_NAME
    assert stored.stat().st_size == count * MIB
    with stored.open("rb") as file:
        assert hashlib.file_digest(file, "sha256").digest() == expected.digest()
    # The image streams through a small buffer: the program and its libraries
    # take some 20 MiB; a run holding the image would need more than 256.
    assert peak < 64 * MIB, f"peak resident memory {peak / MIB:.0f} MiB"
