"""Runs the built daywall as a user would, inside the network and mount
namespace that the test command made (unshare -n -m): there the portal's two
host names lead to loopback, where the stand-in portal of portal.py answers
with a certificate of a test CA. Nothing leaves the machine.

The suites' fixtures live in the modules named here, their shared helpers in
harness.py and the modules beside it; docs/development.md has the map."""

pytest_plugins = ["run_fixtures", "screen_fixtures", "windows_fixtures"]
