"""Finding the image on the page: which occurrence of the attribute counts, how
the address and the file name are cut from it, and pages that hold none."""

import pytest

from harness import IMAGE_BYTES, IMAGE_HOST, PAGE_HOST, first_run_entries, page_with, request_target, store_files
from locator_pages import PAGES_WITH_AN_ADDRESS, PAGES_WITHOUT_AN_ADDRESS
from portal import Reply


@pytest.mark.parametrize("case, page, address, name", PAGES_WITH_AN_ADDRESS,
                         ids=[c[0] for c in PAGES_WITH_AN_ADDRESS])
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


@pytest.mark.parametrize("case, page, status", PAGES_WITHOUT_AN_ADDRESS,
                         ids=[c[0] for c in PAGES_WITHOUT_AN_ADDRESS])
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
