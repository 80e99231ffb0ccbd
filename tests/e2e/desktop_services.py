"""Stand-ins for the desktop services that daywall calls on the session bus:
the Plasma shell's script interface (kde) and the freedesktop wallpaper portal
(portal). Each call is recorded as a JSON line; "ready" on standard output says
that the name is owned.

usage: desktop_services.py BUS_ADDRESS RECORD_FILE kde|portal [answer|silent|no-response]
  answer       reply, and for the portal send the request's Response
  silent       never reply to a call
  no-response  reply to the portal call, never send its Response

The suites start one with start_stand_in(), which waits for "ready".
"""

import json
import selectors
import subprocess
import sys
from pathlib import Path

INTERFACES = {
    "kde": ("org.kde.plasmashell", "/PlasmaShell", """
        <node><interface name="org.kde.PlasmaShell">
          <method name="evaluateScript"><arg type="s" direction="in"/></method>
        </interface></node>"""),
    "portal": ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", """
        <node><interface name="org.freedesktop.portal.Wallpaper">
          <method name="SetWallpaperURI">
            <arg type="s" direction="in"/><arg type="s" direction="in"/>
            <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
          </method>
        </interface></node>"""),
}
LIFETIME_SECONDS = 300
# How long a stand-in may take to own its name.
READY_WAIT = 10


def start_stand_in(bus, record, kind, behaviour="answer"):
    """Starts the stand-in kind on the bus at address bus, in a process group
    of its own, recording its calls in record (a path); waits until it owns
    its name. Returns the process and a function that gives the calls so
    far."""
    record = Path(record)
    record.touch()
    process = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), bus, str(record), kind, behaviour],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        ready = selector.select(READY_WAIT)
    if not ready or process.stdout.readline().strip() != b"ready":
        process.kill()
        process.wait()
        raise AssertionError(f"the stand-in {kind} did not start within {READY_WAIT} s")
    return process, lambda: [json.loads(line) for line in record.read_text().splitlines()]


def main():
    # GLib is the stand-in's own: the suites that import start_stand_in need
    # none of it.
    from gi.repository import Gio, GLib

    address, record_file, kind = sys.argv[1:4]
    behaviour = sys.argv[4] if len(sys.argv) > 4 else "answer"
    name, path, xml = INTERFACES[kind]
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    unanswered = []

    def on_call(conn, sender, object_path, interface, method, parameters, invocation):
        with open(record_file, "a", encoding="utf-8") as record:
            record.write(json.dumps({"interface": interface, "method": method, "args": parameters.unpack()}) + "\n")
        if behaviour == "silent":
            unanswered.append(invocation)
        elif method == "evaluateScript":
            invocation.return_value(None)
        else:
            handle = "/org/freedesktop/portal/desktop/request/%s/daywall" % sender[1:].replace(".", "_")
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            if behaviour != "no-response":
                conn.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (0, {})))

    node = Gio.DBusNodeInfo.new_for_xml(xml)
    connection.register_object(path, node.interfaces[0], on_call, None, None)
    connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         GLib.Variant("(su)", (name, 4)), None, Gio.DBusCallFlags.NONE, 5000, None)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(LIFETIME_SECONDS, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
