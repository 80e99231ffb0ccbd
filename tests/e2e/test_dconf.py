"""GNOME's wallpaper keys written through the real dconf, as in a GNOME
session: GSettings left to choose its back end (no GSETTINGS_BACKEND), so that
the run loads GIO's dconf module of its own architecture, which writes through
dconf-service, started by the session bus when first asked for. The keys are
read back with the dconf tool from the user's database on disk."""

from desktop_session import run_daywall, start_bus
from desktop_tools import dconf_read
from harness import check_first_run, file_uri

KEYS = ["/org/gnome/desktop/background/picture-uri", "/org/gnome/desktop/background/picture-uri-dark"]


def test_a_gnome_session_gets_both_keys_in_its_dconf_database(portal, daywall, session, workdir):
    bus = start_bus(session)
    env = session.environment(bus=bus, desktop="GNOME")
    assert [dconf_read(env, key) for key in KEYS] == ["", ""]

    image = check_first_run(run_daywall(daywall, env, workdir), workdir)
    # dconf prints a text value quoted, as repr does a URI.
    uri = repr(file_uri(image))
    assert [dconf_read(env, key) for key in KEYS] == [uri, uri]
