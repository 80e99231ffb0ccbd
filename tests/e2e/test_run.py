"""The refresh as a user sees it: the log, the exit status, the store and the
wallpaper setting, on a first and a later run of the day."""

import os
import re
import subprocess

import pytest

from harness import (DAYWALL, DEFAULT_PAGE, IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET, PAGE_HOST,
                      check_first_run, file_uri, first_run_entries, store_files, stored_image, wallpaper)
from portal import Reply


def gsettings_value(text):
    """text as gsettings prints a string value: quoted, as repr quotes a
    file URI (which holds no quote or backslash)."""
    return repr(text)


def test_first_run_stores_the_image_and_sets_it_and_a_second_run_reuses_it(portal, daywall, workdir, config_home):
    first = daywall(args=["--ignored", "arguments"])
    image = check_first_run(first, workdir)
    assert store_files(workdir) == [IMAGE_NAME]
    assert oct(image.stat().st_mode & 0o777) == oct(0o666 & ~current_umask())
    assert wallpaper(config_home) == gsettings_value(file_uri(image))
    assert wallpaper(config_home, "picture-uri-dark") == gsettings_value(file_uri(image))
    assert [r.target for r in portal.requests_to(IMAGE_HOST)] == [IMAGE_TARGET]

    second = daywall()
    assert second.returncode == 0
    assert second.entries == [f"Image URL found: {IMAGE_TARGET[1:]}",
                              "Image file already existed. skip download.", "Enjoy, bye."]
    assert len(portal.requests_to(PAGE_HOST)) == 2
    assert len(portal.requests_to(IMAGE_HOST)) == 1, "the second run must not fetch the image"
    assert image.read_bytes() == IMAGE_BYTES


@pytest.mark.parametrize("zone", ["Asia/Kolkata", "America/St_Johns"])
def test_the_log_is_stamped_in_the_local_time_of_the_run(portal, daywall, zone):
    # Zones a half hour off whole hours; the stamps are read in the zone given.
    run = daywall(env={"TZ": zone})
    assert (run.returncode, run.entries) == (0, first_run_entries())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_working_directory_with_spaces_and_non_ascii_bytes_gives_an_escaped_uri(portal, daywall, tmp_path, config_home):
    odd = tmp_path / "my pictures ä #1"
    odd.mkdir()
    run = daywall(cwd=odd)
    assert run.returncode == 0
    assert wallpaper(config_home) == gsettings_value(file_uri(stored_image(odd)))
    assert "%20" in wallpaper(config_home) and "%C3%A4" in wallpaper(config_home)


def test_another_working_directory_has_a_store_of_its_own(portal, daywall, workdir, tmp_path):
    assert daywall().returncode == 0
    other = tmp_path / "other"
    other.mkdir()
    run = daywall(cwd=other)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert store_files(other) == [IMAGE_NAME]


def test_without_the_desktop_schema_the_run_still_ends_well_and_quietly(portal, daywall, tmp_path):
    run = daywall(env={"XDG_DATA_DIRS": str(tmp_path / "no-schemas")})
    assert (run.returncode, run.entries) == (0, first_run_entries())


def test_without_a_settings_backend_or_session_bus_glib_stays_silent(portal, daywall):
    # No keyfile backend: GLib falls back to its memory backend and would warn.
    run = daywall(env={"GSETTINGS_BACKEND": None, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert (run.returncode, run.entries) == (0, first_run_entries())


def test_a_run_started_without_standard_error_stores_the_image_intact(portal, workdir, base_env, tmp_path):
    # Some schedulers start programs with descriptor 2 closed; no file or
    # connection of the run may then receive the log's entries. strace names
    # what each descriptor written to is at that moment.
    trace = tmp_path / "trace"
    result = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "512", "-e", "signal=none", "-o", str(trace),
                             "-e", "trace=write,writev,pwrite64,pwritev,sendto,sendmsg,sendmmsg",
                             DAYWALL], cwd=workdir, env=base_env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: os.close(2), timeout=60)
    assert result.returncode == 0
    assert stored_image(workdir).read_bytes() == IMAGE_BYTES
    calls = trace.read_text(errors="replace").splitlines()
    for entry in first_run_entries():
        carrying = [call for call in calls if entry in call]
        assert carrying, f"{entry!r} was never written"
        for call in carrying:
            assert re.match(r"^\d+ +write\(2</dev/null>, ", call), call


@pytest.mark.parametrize("page, status", [(DEFAULT_PAGE, 0), (b"no image here", 1)])
def test_a_reader_that_went_away_does_not_change_the_exit_status(portal, workdir, base_env, page, status):
    portal.route(PAGE_HOST, "/", Reply(body=page))
    read_end, write_end = os.pipe()
    os.close(read_end)
    result = subprocess.run([DAYWALL], cwd=workdir, env=base_env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=write_end, timeout=60)
    os.close(write_end)
    assert result.returncode == status
