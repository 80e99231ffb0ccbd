"""GNOME's wallpaper keys written through the real dconf, as in a GNOME
session: GSettings left to choose its back end (no GSETTINGS_BACKEND), so that
the run loads GIO's dconf module of its own architecture, which writes through
dconf-service, started by the session bus when first asked for. The keys are
read back with the dconf tool from the user's database on disk."""

from pathlib import Path

from harness import first_run_entries
from screen import run_daywall, session, start_bus, stored_image
from test_screens import dconf_read

assert session  # the fixture, imported for the case below

KEYS = ["/org/gnome/desktop/background/picture-uri", "/org/gnome/desktop/background/picture-uri-dark"]


def test_a_gnome_session_gets_both_keys_in_its_dconf_database(portal, daywall, session, workdir):
    bus = start_bus(session)
    env = session.environment(bus=bus, desktop="GNOME")
    assert [dconf_read(env, key) for key in KEYS] == ["", ""]

    run = run_daywall(daywall, env, workdir)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    uri = repr(Path(stored_image(workdir)).as_uri())
    assert [dconf_read(env, key) for key in KEYS] == [uri, uri]
