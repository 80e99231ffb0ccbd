"""Certificates for the stand-in portal: a test CA that the runs trust, and a
second CA that nothing trusts."""

import datetime
import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path

NAMES = "DNS:www.bing.com,DNS:cn.bing.com,DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1"


@dataclass
class Certificates:
    ca_file: Path
    cert_file: Path
    key_file: Path
    server_context: ssl.SSLContext
    untrusted_context: ssl.SSLContext


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(directory, name):
    key, cert = directory / f"{name}.key", directory / f"{name}.pem"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(key), "-out", str(cert), "-days", "30", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return key, cert


def make_server(directory, name, ca_key, ca_cert, names=NAMES, days=30):
    key, request, cert = (directory / f"{name}.{suffix}" for suffix in ("key", "csr", "pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(key), "-out", str(request), "-subj", "/CN=www.bing.com")
    extensions = directory / f"{name}.ext"
    extensions.write_text(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", str(request), "-CA", str(ca_cert), "-CAkey", str(ca_key),
            "-CAcreateserial", *validity(days), "-out", str(cert), "-extfile", str(extensions))
    return key, cert


def validity(days):
    """openssl x509's options for a certificate that ends in days (below 1:
    one that has ended). OpenSSL 3.4 and later (Debian 13) refuse to end it
    before the start that -days sets, and take both dates instead."""
    if days > 0 or "-not_after" not in subprocess.run(["openssl", "x509", "-help"], capture_output=True,
                                                       text=True).stderr:
        return ["-days", str(days)]
    now = datetime.datetime.now(datetime.timezone.utc)
    return ["-not_before", (now + datetime.timedelta(days=days - 1)).strftime("%Y%m%d%H%M%SZ"),
            "-not_after", (now + datetime.timedelta(days=days)).strftime("%Y%m%d%H%M%SZ")]


def context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def make_certificates(directory):
    ca_key, ca_cert = make_ca(directory, "test-ca")
    key, cert = make_server(directory, "portal", ca_key, ca_cert)
    other_key, other_cert = make_ca(directory, "untrusted-ca")
    bad_key, bad_cert = make_server(directory, "untrusted", other_key, other_cert)
    return Certificates(ca_cert, cert, key, context(cert, key), context(bad_cert, bad_key))


def faulty_context(certificates, name, names=NAMES, days=30):
    """A server context with a certificate that the trusted test CA signed, but
    for other host names, or already expired (days=-1: it ended a day ago)."""
    directory = certificates.ca_file.parent
    key, cert = make_server(directory, name, certificates.ca_file.with_suffix(".key"), certificates.ca_file,
                            names, days)
    return context(cert, key)
