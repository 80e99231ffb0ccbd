"""Times daywall's first run of the day beside the curl command-line tool
fetching the same page and image, and prints both, with their peak memory.
Run through bench/run.sh, which gives it a network and mount namespace of its
own: nginx there serves the portal's two hosts on loopback with a test CA,
and nothing leaves the machine."""

import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import pages  # noqa: E402
import tls  # noqa: E402

PAGE_URL = "https://www.bing.com/"
IMAGE_URL = "https://cn.bing.com/th?id={}"
MIB = 1024 * 1024


def only_loopback():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    return [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]


class Bench:
    def __init__(self, daywall, scratch):
        self.daywall = daywall
        self.dir = scratch
        for name in ("www", "images", "work", "config"):
            (scratch / name).mkdir()
        ca_key, self.ca = tls.make_ca(scratch, "bench-ca")
        key, cert = tls.make_server(scratch, "bench-server", ca_key, self.ca)
        shutil.copy(key, scratch / "server.key")
        shutil.copy(cert, scratch / "server.pem")
        self.nginx = None
        self.images = set()

    def start_server(self):
        config = (HERE / "nginx.conf.in").read_text().replace("@DIR@", str(self.dir))
        (self.dir / "nginx.conf").write_text(config)
        self.nginx = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                                       "-g", "daemon off;"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while subprocess.run(["curl", "-q", "-s", "-o", "/dev/null", "--cacert", str(self.ca), PAGE_URL]
                             ).returncode not in (0,):
            if self.nginx.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("nginx did not start: " + (self.dir / "nginx-error.log").read_text())
            time.sleep(0.1)

    def stop_server(self):
        if self.nginx is not None and self.nginx.poll() is None:
            self.nginx.terminate()
            try:
                self.nginx.wait(10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait()

    def serve_page(self, page):
        (self.dir / "www" / "index.html").write_bytes(page)
        (self.dir / "www" / "index.html.gz").write_bytes(gzip.compress(page, 6))

    def serve_image(self, size):
        """The image of size bytes (incompressible, as a JPEG is); returns its id."""
        image_id = f"OHR.Bench{size}_UHD.jpg"
        if image_id not in self.images:
            with open(self.dir / "images" / image_id, "wb") as out:
                left = size
                while left:
                    out.write(os.urandom(min(left, 4 * MIB)))
                    left -= min(left, 4 * MIB)
            self.images.add(image_id)
        return image_id

    def run(self, command, cwd, env):
        """Runs command to its end: seconds, peak resident bytes. GNU time
        starts it and reports its peak: the kernel's figure for a child of this
        process would start at this process's own size, which a process's peak
        keeps across exec."""
        report = self.dir / "peak"
        started = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(report), *command], cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - started
        if result.returncode != 0:
            raise SystemExit(f"{command[0]} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
        return elapsed, int(report.read_text().split()[-1]) * 1024

    def fresh_workdir(self):
        work = self.dir / "work" / "run"
        if work.exists():
            shutil.rmtree(work)
        work.mkdir()
        return work

    def run_daywall(self, image_id=None, size=None):
        work = self.fresh_workdir()
        result = self.run([self.daywall], work, self.daywall_env())
        if image_id is not None and (work / ".data" / image_id).stat().st_size != size:
            raise SystemExit("daywall stored an incomplete image")
        return result

    def daywall_env(self):
        # The desktop's setting kept in memory: GLib's keyfile backend, the
        # other one that works without a desktop session, watches its file, and
        # giving up that watch at exit waits for the kernel (about 15 ms here),
        # which no desktop's own settings store costs.
        return {"PATH": "/usr/bin:/bin", "HOME": str(self.dir), "SSL_CERT_FILE": str(self.ca),
                "GSETTINGS_BACKEND": "memory", "XDG_CONFIG_HOME": str(self.dir / "config")}

    def run_curl(self, image_id=None, size=None):
        work = self.fresh_workdir()
        command = ["curl", "-q", "-sS", "--compressed", "--cacert", str(self.ca), "-o", "/dev/null", PAGE_URL]
        if image_id is not None:
            command += ["-o", "image.jpg", IMAGE_URL.format(image_id)]
        result = self.run(command, work, {"PATH": "/usr/bin:/bin", "HOME": str(self.dir)})
        if image_id is not None and (work / "image.jpg").stat().st_size != size:
            raise SystemExit("curl stored an incomplete image")
        return result

    def side_by_side(self, runs, daywall_args, curl_args):
        """Both in one loop, taking turns at going first; (times, peaks) of each."""
        results = {"daywall": [], "curl": []}
        for index in range(runs):
            order = [("daywall", self.run_daywall, daywall_args), ("curl", self.run_curl, curl_args)]
            for name, function, args in (order if index % 2 == 0 else order[::-1]):
                results[name].append(function(*args))
        return {name: ([t for t, _ in values], [m for _, m in values]) for name, values in results.items()}


def ms(seconds):
    return f"{seconds * 1000:8.1f} ms"


def mib(size):
    return f"{size / MIB:8.2f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("daywall", nargs="?", default=os.environ.get("DAYWALL", str(REPO / "build" / "daywall")))
    parser.add_argument("--image-mib", type=int, default=4, help="image size for the timed runs")
    parser.add_argument("--runs", type=int, default=21, help="runs of each for the timed figures")
    parser.add_argument("--memory-runs", type=int, default=3, help="runs of each for every memory figure")
    parser.add_argument("--profile", metavar="OUT", help="also count daywall's instructions on the adversarial "
                                                         "page with valgrind's callgrind, into OUT")
    options = parser.parse_args()
    daywall = str(Path(options.daywall).resolve())
    if not os.access(daywall, os.X_OK):
        raise SystemExit(f"no daywall at {daywall}: build it first, or name it")
    if not only_loopback():
        raise SystemExit("run this through bench/run.sh: it needs a network namespace of its own")

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = Path(tempfile.mkdtemp(prefix="daywall-bench-"))
    # All files in memory: the figures are the clients', not the disk's.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6g,mode=0700", "daywall-bench", str(scratch)], check=True)
    hosts = scratch / "hosts"
    hosts.write_text("127.0.0.1 localhost www.bing.com cn.bing.com\n::1 localhost\n")
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)

    bench = Bench(daywall, scratch)
    try:
        print(f"daywall: {daywall}")
        print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; "
              f"nginx {nginx_version()}, HTTP/2 by ALPN, page gzip-compressed ahead of time; all files on tmpfs")
        bench.serve_page(pages.home_page(bench.serve_image(options.image_mib * MIB)))
        bench.start_server()
        check_protocol(bench)

        image_id = bench.serve_image(options.image_mib * MIB)
        bench.serve_page(pages.home_page(image_id))
        page_bytes = len(pages.home_page(image_id))
        print(f"\n== First run: page of {page_bytes // 1024} KiB (gzip), image of {options.image_mib} MiB, "
              f"{options.runs} runs each, median wall time")
        size = options.image_mib * MIB
        result = bench.side_by_side(options.runs, (image_id, size), (image_id, size))
        day, curl = statistics.median(result["daywall"][0]), statistics.median(result["curl"][0])
        print(f"daywall {ms(day)}   curl {ms(curl)}   daywall/curl {day / curl:.3f}   (target <= 1.05)")
        print(f"  spread: daywall {ms(min(result['daywall'][0]))} .. {ms(max(result['daywall'][0]))}; "
              f"curl {ms(min(result['curl'][0]))} .. {ms(max(result['curl'][0]))}")

        print(f"\n== Peak resident memory by image size, {options.memory_runs} runs each, median "
              f"(and median wall time)")
        peaks = {}
        for size_mib in (1, 64, 1024):
            size = size_mib * MIB
            image_id = bench.serve_image(size)
            bench.serve_page(pages.home_page(image_id))
            result = bench.side_by_side(options.memory_runs, (image_id, size), (image_id, size))
            peaks[size_mib] = statistics.median(result["daywall"][1])
            print(f"image {size_mib:5d} MiB: daywall {mib(peaks[size_mib])}   "
                  f"curl {mib(statistics.median(result['curl'][1]))}   "
                  f"(time: daywall {ms(statistics.median(result['daywall'][0]))}, "
                  f"curl {ms(statistics.median(result['curl'][0]))})")
            (scratch / "images" / image_id).unlink()
            bench.images.discard(image_id)
        print(f"daywall from 1 MiB to 1 GiB image: {(peaks[1024] - peaks[1]) / MIB:+.2f} MiB (target within 1 MiB)")

        image_id = bench.serve_image(MIB)
        adversarial = pages.adversarial_page(image_id)
        bench.serve_page(adversarial)
        print(f"\n== Adversarial page: {len(adversarial) // MIB} MiB of the attribute on one line without "
              f"\".jpg\", then a valid line (gzip: {len(gzip.compress(adversarial, 6)) // 1024} KiB); "
              f"{options.memory_runs} runs each, median")
        result = bench.side_by_side(options.memory_runs, (image_id, MIB), ())
        day, curl = statistics.median(result["daywall"][0]), statistics.median(result["curl"][0])
        print(f"daywall (page, search, 1 MiB image) {ms(day)}   curl (page only) {ms(curl)}   "
              f"ratio {day / curl:.2f}   (target <= 2)")
        print(f"peak memory: daywall {mib(statistics.median(result['daywall'][1]))}   "
              f"curl {mib(statistics.median(result['curl'][1]))}")

        if options.profile:
            profile(bench, image_id, options.profile)
        print(f"\nload average after: {os.getloadavg()[0]:.2f}")
    finally:
        bench.stop_server()
        subprocess.run(["umount", "/etc/hosts"])
        subprocess.run(["umount", "-l", str(scratch)])
        os.rmdir(scratch)


def nginx_version():
    return subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().split("/")[-1]


def check_protocol(bench):
    """The figures mean something only where both speak HTTP/2 and get the page compressed."""
    out = subprocess.run(["curl", "-q", "-sS", "--compressed", "--cacert", str(bench.ca), "-o", "/dev/null",
                          "-w", "%{http_version} %{size_download}", PAGE_URL],
                         capture_output=True, text=True, check=True).stdout.split()
    if out[0] != "2":
        raise SystemExit(f"nginx answered with HTTP/{out[0]}, not HTTP/2")
    print(f"page over HTTP/{out[0]}, {int(out[1]) // 1024} KiB on the wire")


def profile(bench, image_id, out):
    work = bench.fresh_workdir()
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={Path(out).resolve()}", bench.daywall],
                   cwd=work, env=bench.daywall_env(), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f"\ncallgrind profile of the adversarial run in {out}; read it with callgrind_annotate")


if __name__ == "__main__":
    main()
