"""A desktop's settings read back as the desktop itself reads them: by its
own command-line tools, run in the session, and its settings files parsed
as its (Qt or GLib) reader takes them."""

import configparser
import subprocess


def tool(env, *argv, check=True):
    """A desktop's own command-line tool, run in the session; its output."""
    result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=15)
    if check:
        assert result.returncode == 0, f"{argv}: {result.stderr}"
    return result.stdout.strip()


def dconf_read(env, key):
    """A dconf key's value as dconf prints it (a GVariant: text quoted), ""
    where the key is not set."""
    return tool(env, "dconf", "read", key)


def read_ini(path, keep_case=True):
    """A desktop's settings file as its own (Qt or GLib) reader takes it:
    repeated keys and '%' allowed; key case kept unless keep_case is false."""
    config = configparser.RawConfigParser(strict=False, interpolation=None)
    if keep_case:
        config.optionxform = str
    config.read(path)
    return config
