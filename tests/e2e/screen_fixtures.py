"""The fixtures of the suites that start desktop sessions: a Session
(desktop_session.py) of the test's own user, or of the unprivileged user
nobody, ended with all it started when the case ends; and an Xvfb display
for the suites that need a screen and nothing of a session's."""

import shutil
import tempfile
from pathlib import Path

import pytest

from desktop_session import NOBODY, Session
from x_screen import start_xvfb


@pytest.fixture
def session(tmp_path):
    started = Session(tmp_path / "session")
    yield started
    started.end()


@pytest.fixture
def public_session(certs):
    """A session of the unprivileged user nobody, in a directory it can
    reach (the test's own temporary directories are root's alone), with a
    copy of the test CA's certificate."""
    top = Path(tempfile.mkdtemp(prefix="daywall-session-"))
    top.chmod(0o755)
    shutil.copy(certs.ca_file, top / "ca.pem")
    (top / "ca.pem").chmod(0o644)
    started = Session(top / "session", uid=NOBODY)
    started.root.chmod(0o755)
    yield started
    started.end()
    shutil.rmtree(top)


@pytest.fixture
def xvfb_display(session):
    """An Xvfb screen of SCREEN_SIZE, the test's own user's; its display
    name (":N")."""
    return start_xvfb(session)
