"""The HTTPS client as the portal and the user's network see it: redirects,
headers, gzip, proxies, certificates, HTTP/2 and servers that cannot be
reached or go silent."""

import base64
import contextlib
import random
import re
import shutil
import socket
import string
import subprocess
import time

import pytest

from harness import (DEFAULT_PAGE, EMULATED, IMAGE_BYTES, IMAGE_HOST, IMAGE_NAME, IMAGE_TARGET, PAGE_HOST, PAGE_URL,
                      first_run_entries, page_with, stop, store_files)
from portal import ConnectProxy, Portal, RefusingProxy, Reply

REDIRECTS = (301, 302, 303, 307, 308)


def redirect(location, status=302, headers=(), **extra):
    return Reply(status=status, headers=[("Location", location), *headers], **extra)


def chain(portal, count):
    """Answers the page with count redirects in a row, then the page."""
    for hop in range(count):
        portal.route(PAGE_HOST, "/" if hop == 0 else f"/r{hop}",
                     redirect(f"/r{hop + 1}", REDIRECTS[hop % len(REDIRECTS)]))
    portal.route(PAGE_HOST, f"/r{count}" if count else "/", Reply(body=DEFAULT_PAGE))


def test_ten_redirects_in_a_row_are_followed(portal, daywall, workdir):
    chain(portal, 10)
    run = daywall()
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert [r.target for r in portal.requests_to(PAGE_HOST)] == ["/"] + [f"/r{n}" for n in range(1, 11)]


def test_the_eleventh_redirect_ends_the_run(portal, daywall, workdir):
    chain(portal, 11)
    run = daywall()
    assert (run.returncode, run.entries) == (1, ["Get https://www.bing.com/r11: stopped after 10 redirects"])
    assert len(portal.requests_to(PAGE_HOST)) == 11
    assert store_files(workdir) is None


@pytest.mark.parametrize("count", [10, 11])
def test_the_image_request_follows_ten_redirects_and_not_an_eleventh(portal, daywall, workdir, count):
    for hop in range(count):
        portal.route(IMAGE_HOST, IMAGE_TARGET if hop == 0 else f"/i{hop}",
                     redirect(f"/i{hop + 1}", REDIRECTS[hop % len(REDIRECTS)]))
    portal.route(IMAGE_HOST, f"/i{count}", Reply(body=IMAGE_BYTES))
    run = daywall()
    if count == 10:
        assert (run.returncode, run.entries) == (0, first_run_entries())
        assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES
    else:
        assert (run.returncode, run.entries) == (1, first_run_entries()[:2] + [
            "Couln't Download Image\nGet https://cn.bing.com/i11: stopped after 10 redirects"])
        assert store_files(workdir) == []
    assert len(portal.requests_to(IMAGE_HOST)) == 11


def test_a_300_or_a_location_on_another_status_is_not_followed(portal, daywall):
    portal.route(PAGE_HOST, "/", redirect("/elsewhere", 300, body=DEFAULT_PAGE))
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(status=200, headers=[("Location", "/elsewhere")], body=IMAGE_BYTES))
    run = daywall()
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert [r.target for r in portal.requests_to(PAGE_HOST)] == ["/"]


def test_each_hop_carries_the_previous_address_as_referer_except_from_https_to_http(portal, daywall):
    portal.route(PAGE_HOST, "/", redirect("https://cn.bing.com/hop", 301))
    portal.route(IMAGE_HOST, "/hop", redirect("http://www.bing.com/plain", 302, headers=[("Set-Cookie", "a=b")]))
    portal.route(PAGE_HOST, "/plain", redirect("https://www.bing.com/final", 307))
    portal.route(PAGE_HOST, "/final", Reply(body=DEFAULT_PAGE))
    portal.route(IMAGE_HOST, IMAGE_TARGET, redirect("/th?id=moved.jpg", 308))
    portal.route(IMAGE_HOST, "/th?id=moved.jpg", Reply(body=IMAGE_BYTES))
    run = daywall()
    assert (run.returncode, run.entries) == (0, first_run_entries())
    hops = [(r.tls, r.host, r.target, r.headers.get("referer")) for r in portal.requests]
    assert hops == [
        (True, PAGE_HOST, "/", None),
        (True, IMAGE_HOST, "/hop", "https://www.bing.com/"),
        (False, PAGE_HOST, "/plain", None),
        (True, PAGE_HOST, "/final", "http://www.bing.com/plain"),
        (True, IMAGE_HOST, IMAGE_TARGET, None),
        (True, IMAGE_HOST, "/th?id=moved.jpg", "https://cn.bing.com" + IMAGE_TARGET),
    ]
    assert all("cookie" not in r.headers for r in portal.requests)


def test_requests_carry_host_user_agent_and_accept_encoding_only(portal, daywall):
    assert daywall().returncode == 0
    for request in portal.requests:
        assert set(request.headers) == {"host", "user-agent", "accept-encoding"}
        assert request.headers["accept-encoding"] == "gzip"
        assert request.headers["user-agent"].startswith("libcurl/")
    assert [r.headers["host"] for r in portal.requests] == [PAGE_HOST, IMAGE_HOST]


def test_gzip_bodies_are_decoded(portal, daywall, workdir):
    portal.route(PAGE_HOST, "/", Reply(body=DEFAULT_PAGE, gzip=True))
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES, gzip=True))
    run = daywall()
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert (workdir / ".data" / IMAGE_NAME).read_bytes() == IMAGE_BYTES


@pytest.fixture(scope="module")
def proxies(namespace):
    return {name: ConnectProxy(port) for name, port in (("A", 3128), ("B", 3129), ("C", 3130), ("D", 3131))}


PROXY_CASES = [
    # (case, environment, proxy the page went through, proxy the image went through)
    ("none", {}, None, None),
    ("HTTPS_PROXY first", {"HTTPS_PROXY": "A", "https_proxy": "B", "HTTP_PROXY": "C", "http_proxy": "D"}, "A", "A"),
    ("then https_proxy", {"https_proxy": "B", "HTTP_PROXY": "C", "http_proxy": "D"}, "B", "B"),
    ("then HTTP_PROXY", {"HTTP_PROXY": "C", "http_proxy": "D"}, "C", "C"),
    ("then http_proxy", {"http_proxy": "D"}, "D", "D"),
    ("an empty value counts as unset", {"HTTPS_PROXY": "", "http_proxy": "D"}, "D", "D"),
    ("ALL_PROXY plays no part", {"ALL_PROXY": "A", "all_proxy": "B"}, None, None),
    ("NO_PROXY names the image host", {"HTTPS_PROXY": "A", "NO_PROXY": "cn.bing.com"}, "A", None),
    ("NO_PROXY before no_proxy", {"HTTPS_PROXY": "A", "NO_PROXY": "cn.bing.com", "no_proxy": "www.bing.com"},
     "A", None),
    ("an empty NO_PROXY counts as unset", {"HTTPS_PROXY": "A", "NO_PROXY": "", "no_proxy": "cn.bing.com"},
     "A", None),
    ("no_proxy with a domain", {"HTTPS_PROXY": "A", "no_proxy": "bing.com"}, None, None),
    ("NO_PROXY star", {"HTTPS_PROXY": "A", "NO_PROXY": "*"}, None, None),
]


@pytest.mark.parametrize("case, env, page_proxy, image_proxy", PROXY_CASES, ids=[c[0] for c in PROXY_CASES])
def test_proxies_come_from_the_environment(portal, daywall, proxies, case, env, page_proxy, image_proxy):
    for proxy in proxies.values():
        proxy.targets.clear()
    ports = {name: proxy.port for name, proxy in proxies.items()}
    environment = {name: (f"http://127.0.0.1:{ports[value]}" if value in ports else value)
                   for name, value in env.items()}
    run = daywall(env=environment)
    assert (run.returncode, run.entries) == (0, first_run_entries())
    used = {name: proxy.targets for name, proxy in proxies.items() if proxy.targets}
    expected = {}
    for name, target in ((page_proxy, "www.bing.com:443"), (image_proxy, "cn.bing.com:443")):
        if name:
            expected.setdefault(name, []).append(target)
    assert used == expected


def test_localhost_never_goes_through_the_proxy(portal, daywall, proxies):
    proxies["A"].targets.clear()
    portal.route(PAGE_HOST, "/", redirect("https://localhost/page"))
    portal.route("localhost", "/page", Reply(body=DEFAULT_PAGE))
    run = daywall(env={"HTTPS_PROXY": f"http://127.0.0.1:{proxies['A'].port}"})
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert proxies["A"].targets == ["www.bing.com:443", "cn.bing.com:443"]


@pytest.fixture(scope="module")
def loopback_portals(namespace, certs):
    """The portal's page also at two more loopback addresses, v4 and v6."""
    return {address: Portal(certs.server_context, address) for address in ("127.0.0.2", "::1")}


@pytest.mark.parametrize("host", ["127.0.0.1", "127.0.0.2", "[::1]"])
def test_loopback_addresses_never_go_through_the_proxy(portal, daywall, proxies, loopback_portals, host):
    # Even where NO_PROXY names other hosts: the loopback ones are always added.
    proxies["A"].targets.clear()
    portal.route(PAGE_HOST, "/", redirect(f"https://{host}/page"))
    served = portal
    if host != "127.0.0.1":
        served = loopback_portals[host.strip("[]")]
        served.reset(portal.context)
    served.route(host, "/page", Reply(body=DEFAULT_PAGE))
    run = daywall(env={"HTTPS_PROXY": f"http://127.0.0.1:{proxies['A'].port}", "NO_PROXY": "example.org"})
    assert (run.returncode, run.entries) == (0, first_run_entries())
    assert [r.target for r in served.requests_to(host)] == ["/page"]
    assert proxies["A"].targets == ["www.bing.com:443", "cn.bing.com:443"]


def test_a_proxy_that_cannot_be_reached_ends_the_run(portal, daywall, workdir):
    run = daywall(env={"HTTPS_PROXY": "http://127.0.0.1:3999"})
    assert run.returncode == 1
    assert len(run.entries) == 1
    assert run.entries[0].startswith("Get https://www.bing.com/: Failed to connect to 127.0.0.1 port 3999")
    assert store_files(workdir) is None


def test_a_certificate_from_an_untrusted_authority_is_refused(portal, daywall, workdir, certs):
    portal.context = certs.untrusted_context
    run = daywall()
    assert run.returncode == 1
    assert run.entries == ["Get https://www.bing.com/: SSL certificate problem: unable to get local issuer certificate"]
    assert store_files(workdir) is None


def test_the_system_roots_are_trusted_by_default(portal, daywall, certs, tmp_path):
    # The test CA is not among the system's roots ...
    refused = daywall(env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": None})
    assert refused.returncode == 1
    # ... until it is put in the system's bundle (in this test's mount namespace).
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    subprocess.run(["mount", "--bind", str(certs.ca_file), bundle], check=True)
    try:
        trusted = daywall(env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": None})
    finally:
        subprocess.run(["umount", bundle], check=True)
    assert (trusted.returncode, trusted.entries) == (0, first_run_entries())


def test_ssl_cert_dir_names_the_trusted_roots(portal, daywall, certs, tmp_path):
    roots = tmp_path / "roots"
    roots.mkdir()
    shutil.copy(certs.ca_file, roots / "test-ca.pem")
    subprocess.run(["openssl", "rehash", str(roots)], check=True)
    run = daywall(env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": str(roots)})
    assert (run.returncode, run.entries) == (0, first_run_entries())


UNREACHABLE = [
    ("refused", f"127.0.0.1 {IMAGE_HOST}\n127.0.0.9 {PAGE_HOST}\n",
     r"Get https://www\.bing\.com/: Failed to connect to www\.bing\.com port 443 after \d+ ms: "
     # libcurl 7.88 (Debian 12), then 8.14 (Debian 13)
     r"(Couldn't|Could not) connect to server"),
    ("unknown host", f"127.0.0.1 {IMAGE_HOST}\n", r"Get https://www\.bing\.com/: Could not resolve host: www\.bing\.com"),
]


@pytest.mark.parametrize("case, hosts_file, error", UNREACHABLE, ids=[c[0] for c in UNREACHABLE])
def test_an_unreachable_page_logs_one_entry_and_creates_nothing(portal, daywall, workdir, config_home, hosts,
                                                                case, hosts_file, error):
    hosts(hosts_file)
    run = daywall()
    assert run.returncode == 1
    assert len(run.entries) == 1 and re.fullmatch(error, run.entries[0]), run.entries
    assert portal.requests == []
    assert list(workdir.iterdir()) == []
    assert not (config_home / "glib-2.0").exists()


NGINX_CONF = """
daemon off; master_process off; worker_processes 1; pid {dir}/nginx.pid;
error_log {dir}/error.log; events {{ worker_connections 64; }}
http {{
  log_format proto '$server_protocol $request_uri $http_accept_encoding';
  access_log {dir}/access.log proto;
  gzip on; gzip_types text/html; gzip_min_length 1;
  client_body_temp_path {dir}; proxy_temp_path {dir}; fastcgi_temp_path {dir};
  uwsgi_temp_path {dir}; scgi_temp_path {dir};
  server {{
    listen 127.0.0.5:443 ssl http2;
    ssl_certificate {cert}; ssl_certificate_key {key};
    root {dir}/root;
  }}
}}
"""


@contextlib.contextmanager
def running_nginx(directory, addresses):
    """nginx with directory's nginx.conf, once it listens on port 443 of every
    address (10 s at most each); ended, killed if need be, however the block
    ends."""
    nginx = subprocess.Popen(["nginx", "-c", str(directory / "nginx.conf"), "-e", str(directory / "error.log")])
    try:
        for address in addresses:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection((address, 443), timeout=1).close()
                    break
                except OSError:
                    if nginx.poll() is not None or time.monotonic() > deadline:
                        pytest.fail(f"nginx did not listen on {address}: " + (directory / "error.log").read_text())
                    time.sleep(0.05)
        yield
    finally:
        stop(nginx)


def test_http2_is_used_where_the_server_offers_it(daywall, workdir, hosts, certs, tmp_path):
    (tmp_path / "root").mkdir()
    (tmp_path / "root" / "index.html").write_bytes(page_with(b"/abcdefNginx.jpg") * 50)
    (tmp_path / "root" / "abcdefNginx.jpg").write_bytes(IMAGE_BYTES)
    (tmp_path / "nginx.conf").write_text(NGINX_CONF.format(dir=tmp_path, cert=certs.cert_file, key=certs.key_file))
    hosts(f"127.0.0.5 {PAGE_HOST} {IMAGE_HOST}\n")
    with running_nginx(tmp_path, ["127.0.0.5"]):
        run = daywall()
    assert (run.returncode, run.entries) == (0, first_run_entries("Nginx.jpg", "/abcdefNginx.jpg"))
    assert (workdir / ".data" / "Nginx.jpg").read_bytes() == IMAGE_BYTES
    assert (tmp_path / "access.log").read_text().splitlines() == ["HTTP/2.0 / gzip", "HTTP/2.0 /abcdefNginx.jpg gzip"]


def test_a_stalled_image_ends_the_run_after_a_minute_and_leaves_nothing(portal, daywall, workdir):
    portal.route(IMAGE_HOST, IMAGE_TARGET, Reply(body=IMAGE_BYTES, stall_after=1000))
    run = daywall(timeout=150)
    assert run.returncode == 1
    assert run.entries == first_run_entries()[:2] + [
        "Couldn't Save Image\nOperation too slow. Less than 1 bytes/sec transferred the last 60 seconds"]
    assert 59 < run.ended - run.started < 120
    assert store_files(workdir) == []


IDLE_NGINX_CONF = """
daemon off; master_process off; worker_processes 1; pid {dir}/nginx.pid;
error_log {dir}/error.log; events {{ worker_connections 64; }}
http {{
  log_format times '$request_uri $server_protocol $msec $request_time "$sent_http_content_encoding" '
                   '"$sent_http_transfer_encoding"';
  access_log {dir}/access.log times;
  gzip on; gzip_types text/html; gzip_min_length 1;
  client_body_temp_path {dir}; proxy_temp_path {dir}; fastcgi_temp_path {dir};
  uwsgi_temp_path {dir}; scgi_temp_path {dir};
  ssl_certificate {cert}; ssl_certificate_key {key};
  server {{ listen 127.0.0.6:443 ssl; root {dir}/root; }}
  server {{ listen 127.0.0.7:443 ssl http2; root {dir}/root; }}
}}
"""

IDLE_IMAGE = "/abcdefIdle.jpg"


def home_page(size=150 * 1024):
    """Mark-up of about size bytes with the image's address near its start, made
    from a fixed seed: it compresses about as well as a real home page."""
    rng = random.Random(5)
    words = ["".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(2, 9))) for _ in range(500)]
    parts = [page_with(IDLE_IMAGE.encode())]
    while sum(map(len, parts)) < size:
        parts.append(f'<a href="/search?q={rng.choice(words)}">{" ".join(rng.choices(words, k=8))}</a>\n'.encode())
    return b"".join(parts)


@pytest.fixture
def nginx_on_the_fly(hosts, certs, tmp_path):
    """nginx compressing the page as it sends it: over HTTP/1.1 (chunked) on
    127.0.0.6, over HTTP/2 on 127.0.0.7. Yields the access log's path."""
    (tmp_path / "root").mkdir()
    (tmp_path / "root" / "index.html").write_bytes(home_page())
    (tmp_path / "root" / IDLE_IMAGE[1:]).write_bytes(IMAGE_BYTES)
    (tmp_path / "nginx.conf").write_text(IDLE_NGINX_CONF.format(dir=tmp_path, cert=certs.cert_file,
                                                                key=certs.key_file))
    with running_nginx(tmp_path, ["127.0.0.6", "127.0.0.7"]):
        yield tmp_path / "access.log"


IDLE_SHAPES = [
    # (case, the servers' address, protocol, transfer encoding of the page)
    ("HTTP/1.1 chunked", "127.0.0.6", "HTTP/1.1", "chunked"),
    ("HTTP/2", "127.0.0.7", "HTTP/2.0", "-"),
]


# Under emulation the program's own work between the page and the image's
# request (searching, creating the store, the TLS handshake) took 0.14 to
# 0.19 s on a loaded machine: of the order of the timer this looks for, and
# growing with the load, so that no bound tells the two apart there. The
# native build's run of this suite checks it; the code is the same.
@pytest.mark.skipif(EMULATED, reason="under emulation the program's own work is as long as the timer looked for")
@pytest.mark.parametrize("case, address, protocol, encoding", IDLE_SHAPES, ids=[c[0] for c in IDLE_SHAPES])
def test_the_image_is_requested_as_soon_as_the_page_compressed_on_the_fly_has_arrived(
        nginx_on_the_fly, daywall, workdir, hosts, case, address, protocol, encoding):
    # Timed by the server: from the moment it sent the page's last byte to the
    # moment the image's request arrived. Searching the page, creating the store
    # and connecting take a few milliseconds; a client that waits on a timer once
    # the page has arrived takes about 200.
    hosts(f"{address} {PAGE_HOST} {IMAGE_HOST}\n")
    gaps = []
    for _ in range(5):
        shutil.rmtree(workdir / ".data", ignore_errors=True)
        nginx_on_the_fly.write_text("")
        run = daywall()
        assert (run.returncode, run.entries) == (0, first_run_entries("Idle.jpg", IDLE_IMAGE))
        assert (workdir / ".data" / "Idle.jpg").read_bytes() == IMAGE_BYTES
        page, image = [line.split(" ") for line in nginx_on_the_fly.read_text().splitlines()]
        assert page[:2] == ["/", protocol] and page[4:] == ['"gzip"', f'"{encoding}"'], page
        assert image[:2] == [IDLE_IMAGE, protocol], image
        page_sent = float(page[2])
        image_requested = float(image[2]) - float(image[3])
        gaps.append(image_requested - page_sent)
    assert max(gaps) < 0.1, f"from the page's end to the image's request: {gaps} s"


PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy")
LONG_PASSWORD = "s3cret" + "x" * 300

# (case, proxy, the one entry logged, with the password hidden wherever the
# address is named; where it ends in "...", its start; a tuple: libcurl 7.88's
# (Debian 12) and 8.14's (Debian 13), which also says what is wrong)
SECRET_PROXIES = [
    ("bad syntax", "http://user:s3cret@[::1", (f"Get {PAGE_URL}: Unsupported proxy syntax in 'http://user:***@[::1'",
                                                f"Get {PAGE_URL}: Unsupported proxy syntax in 'http://user:***@[::1': "
                                                "Bad IPv6 address")),
    ("bad syntax, no scheme", "user:s3cret@[::1", (f"Get {PAGE_URL}: Unsupported proxy syntax in 'user:***@[::1'",
                                                   f"Get {PAGE_URL}: Unsupported proxy syntax in 'user:***@[::1': "
                                                   "Bad IPv6 address")),
    # libcurl's error text ends part way through the password.
    ("bad syntax, long password", f"http://user:{LONG_PASSWORD}@[::1",
     f"Get {PAGE_URL}: Unsupported proxy syntax in 'http://user:***"),
    ("unreachable", "http://user:s3cret@127.0.0.1:3999",
     f"Get {PAGE_URL}: Failed to connect to 127.0.0.1 port 3999 after ..."),
    ("answers 407", "http://user:s3cret@127.0.0.1:3140", f"Get {PAGE_URL}: CONNECT tunnel failed, response 407"),
]


@pytest.fixture(scope="module")
def refusing_proxy(namespace):
    return RefusingProxy(3140)


@pytest.mark.parametrize("variable", PROXY_VARIABLES)
@pytest.mark.parametrize("case, proxy, entry", SECRET_PROXIES, ids=[c[0] for c in SECRET_PROXIES])
def test_no_proxy_password_reaches_the_log(portal, daywall, workdir, refusing_proxy, variable, case, proxy, entry):
    refusing_proxy.authorizations.clear()
    run = daywall(env={variable: proxy})
    assert run.returncode == 1
    assert b"s3cret" not in run.stderr
    assert len(run.entries) == 1, run.entries
    if isinstance(entry, tuple):
        assert run.entries[0] in entry
    elif entry.endswith("..."):
        assert run.entries[0].startswith(entry[:-3]), run.entries
    else:
        assert run.entries[0] == entry
    assert store_files(workdir) is None
    if case == "answers 407":
        # The password did go to the proxy, which asked for it.
        assert refusing_proxy.authorizations == [f"Basic {base64.b64encode(b'user:s3cret').decode()}"]
