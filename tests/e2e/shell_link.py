"""Windows' shell links (.lnk files, the entries of the Start menu) read as
Explorer reads them: the path of the file they open, and their strings."""

LINK_TARGET_ID_LIST, LINK_INFO, UNICODE = 0x1, 0x2, 0x80
# The strings that follow, each present where its flag is set, in this order.
STRINGS = [(0x4, "name"), (0x8, "relative path"), (0x10, "working directory"), (0x20, "arguments"),
           (0x40, "icon location")]


def shell_link(path):
    """The path that the link opens (its LinkInfo's local base path) and a
    dict of its strings by name."""
    data = path.read_bytes()

    def number(at, size):
        return int.from_bytes(data[at:at + size], "little")

    assert number(0, 4) == 0x4C, path
    flags = number(0x14, 4)
    at = 0x4C
    if flags & LINK_TARGET_ID_LIST:
        at += 2 + number(at, 2)
    target = None
    if flags & LINK_INFO:
        base = at + number(at + 16, 4)
        target = data[base:data.index(b"\0", base)].decode("latin-1")
        at += number(at, 4)
    width = 2 if flags & UNICODE else 1
    strings = {}
    for flag, name in STRINGS:
        if flags & flag:
            count = number(at, 2)
            strings[name] = data[at + 2:at + 2 + count * width].decode("utf-16-le" if width == 2 else "latin-1")
            at += 2 + count * width
    return target, strings
