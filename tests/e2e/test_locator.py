"""Finding the image on the page: which occurrence of the attribute counts, how
the address and the file name are cut from it, and pages that hold none."""

import pytest

from harness import (IMAGE_BYTES, IMAGE_HOST, PAGE_HOST, first_run_entries, page_with, request_target,
                      store_files)
from portal import Reply

LINE = b'<div data-ultra-definition-src="%s"></div>\n'


def lines(*values):
    return b"<html><body>\n" + b"".join(LINE % value for value in values) + b"</body></html>\n"


FOUND = [
    # (case, page, site-relative address, file name)
    ("worked example", page_with(b"/abcdefPicture.jpg&amp;w=1"), b"abcdefPicture.jpg", b"Picture.jpg"),
    ("first of two occurrences", lines(b"/th?id=First.jpg", b"/th?id=Second.jpg"), b"th?id=First.jpg", b"First.jpg"),
    (".jpeg and .JPG are passed over for a later line",
     lines(b"/th?id=A.jpeg", b"/th?id=B.JPG&x=1", b"/th?id=C.jpg"), b"th?id=C.jpg", b"C.jpg"),
    ("a value without .jpg runs on to a later .jpg on its line",
     b'<div data-ultra-definition-src="/abcdefX.png" data-other="Y.jpg"></div>\n',
     b'abcdefX.png" data-other="Y.jpg', b'X.png" data-other="Y.jpg'),
    ("the attribute and its .jpg on different lines",
     lines(b"/th?id=Broken\n.jpg", b"/th?id=Whole.jpg"), b"th?id=Whole.jpg", b"Whole.jpg"),
    ("an invalid UTF-8 byte inside the address", page_with(b"/th?id=Caf\xe9.jpg"), b"th?id=Caf\xe9.jpg", b"Caf\xe9.jpg"),
    ("valid multi-byte UTF-8 inside the address", page_with("/th?id=Café_☀.jpg".encode()),
     "th?id=Café_☀.jpg".encode(), "Café_☀.jpg".encode()),
    ("the shortest address that leaves a file name", page_with(b"/abc.jpg"), b"abc.jpg", b"g"),
]


@pytest.mark.parametrize("case, page, address, name", FOUND, ids=[c[0] for c in FOUND])
def test_the_first_usable_occurrence_gives_the_address_and_the_name(portal, daywall, workdir, case, page, address,
                                                                   name):
    portal.route(PAGE_HOST, "/", Reply(body=page))
    target = "/" + address.decode("latin-1")
    portal.route(IMAGE_HOST, request_target(target), Reply(body=IMAGE_BYTES))
    run = daywall()
    assert run.returncode == 0, run.entries
    assert run.entries == [f"Image URL found: {address.decode('utf-8', 'surrogateescape')}",
                           f"Downloading image file to: ./.data/{name.decode('utf-8', 'surrogateescape')}",
                           "Enjoy, bye."]
    assert [r.target for r in portal.requests_to(IMAGE_HOST)] == [request_target(target)]
    assert (workdir / ".data").joinpath(name.decode("utf-8", "surrogateescape")).read_bytes() == IMAGE_BYTES


def test_a_control_character_in_the_address_is_refused_by_the_client(portal, daywall, workdir):
    # The dot matches a carriage return, but no request line may carry one.
    portal.route(PAGE_HOST, "/", Reply(body=page_with(b"/th?id=A\rB.jpg")))
    run = daywall()
    assert run.returncode == 1
    assert run.entries[:2] == ["Image URL found: th?id=A\rB.jpg", "Downloading image file to: ./.data/A\rB.jpg"]
    # libcurl 7.88's words (Debian 12), then 8.14's (Debian 13).
    assert run.entries[2:] in ([f"Couln't Download Image\nGet https://cn.bing.com/th?id=A\rB.jpg: {cause}"]
                               for cause in ("URL using bad/illegal format or missing URL",
                                             "URL rejected: Malformed input to a URL function"))
    assert store_files(workdir) == []
    assert portal.requests_to(IMAGE_HOST) == []


NOT_FOUND = [
    ("no attribute at all", b"<html><body>Service Unavailable</body></html>", 503),
    ("only .jpeg and .JPG", lines(b"/th?id=A.jpeg", b"/th?id=B.JPG"), 200),
    ("the attribute and .jpg on different lines only", lines(b"/th?id=Broken\n.jpg"), 200),
    ("nothing between the quote and .jpg", page_with(b".jpg"), 200),
    ("too short for a file name: 1 byte", page_with(b"/.jpg"), 200),
    ("too short for a file name: 2 bytes", page_with(b"/a.jpg"), 200),
    ("too short for a file name: 3 bytes", page_with(b"/ab.jpg"), 200),
    ("an empty page", b"", 200),
]


@pytest.mark.parametrize("case, page, status", NOT_FOUND, ids=[c[0] for c in NOT_FOUND])
def test_a_page_without_a_usable_address_ends_the_run_and_touches_nothing(portal, daywall, workdir, config_home,
                                                                         case, page, status):
    portal.route(PAGE_HOST, "/", Reply(status=status, body=page))
    run = daywall()
    assert run.returncode == 1
    assert run.entries == ["Couldn't Find Image URL\nno image address with a file name on the page at "
                           "https://www.bing.com/"]
    assert store_files(workdir) is None
    assert portal.requests_to(IMAGE_HOST) == []
    assert not (config_home / "glib-2.0").exists(), "the wallpaper setting was written"


def test_a_page_answered_with_an_error_status_is_still_searched(portal, daywall):
    portal.route(PAGE_HOST, "/", Reply(status=500, body=page_with(b"/th?id=OHR.Picture_UHD.jpg")))
    run = daywall()
    assert (run.returncode, run.entries) == (0, first_run_entries())
