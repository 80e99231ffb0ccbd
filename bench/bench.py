"""Times daywall's first run of the day beside the curl command-line tool doing
the same work (the page, the image, then `sync` of the image file, since
daywall makes the image durable before it names it), on each shape of server
that real sites use, and prints both with their peak memory. Run through
bench/run.sh, which gives it a network and mount namespace of its own: nginx
there serves the portal's two hosts on loopback with a test CA, and nothing
leaves the machine."""

import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import pages  # noqa: E402
import tls  # noqa: E402

PAGE_URL = "https://www.bing.com/"
IMAGE_URL = "https://cn.bing.com/th?id={}"
MIB = 1024 * 1024


@dataclass
class Shape:
    name: str
    description: str
    address: str
    http2: bool
    on_the_fly: bool
    redirect: bool = False


SHAPES = [
    Shape("h1-length", "HTTP/1.1, page gzip-compressed ahead of time, Content-Length", "127.0.0.11", False, False),
    Shape("h1-chunked", "HTTP/1.1, page gzip-compressed on the fly, chunked", "127.0.0.12", False, True),
    Shape("h2-static", "HTTP/2, page gzip-compressed ahead of time (gzip_static)", "127.0.0.13", True, False),
    Shape("h2-fly", "HTTP/2, page gzip-compressed on the fly, no length", "127.0.0.14", True, True),
    Shape("h2-302", "HTTP/2, www.bing.com answers 302 to cn.bing.com, which serves the page compressed on "
                    "the fly and the image", "127.0.0.15", True, True, True),
]


def nginx_config(scratch):
    """One server pair per shape, each on a loopback address of its own."""
    servers = []
    for shape in SHAPES:
        listen = f"listen {shape.address}:443 ssl{' http2' if shape.http2 else ''};"
        compression = "gzip on; gzip_static off;" if shape.on_the_fly else "gzip off; gzip_static on;"
        page = f"location = / {{ root {scratch}/www; {compression} try_files /index.html =404; }}"
        image = f"location = /th {{ root {scratch}/images; try_files /$arg_id =404; }}"
        if shape.redirect:
            servers.append(f"server {{ {listen} server_name www.bing.com; "
                           f"location / {{ return 302 https://cn.bing.com/; }} }}")
            servers.append(f"server {{ {listen} server_name cn.bing.com; {page} {image} }}")
        else:
            servers.append(f"server {{ {listen} server_name www.bing.com; {page} }}")
            servers.append(f"server {{ {listen} server_name cn.bing.com; {image} }}")
    template = (HERE / "nginx.conf.in").read_text()
    return template.replace("@DIR@", str(scratch)).replace("@SERVERS@", "\n    ".join(servers))


def only_loopback():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    return [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]


class Memory:
    """Samples a process's memory from /proc every millisecond until it ends:
    the highest resident, anonymous and private dirty figures seen."""

    def __init__(self, parent):
        self.parent = parent
        self.peaks = {"Rss": 0, "Anonymous": 0, "Private_Dirty": 0}
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        # GNU time starts the program: sample its child.
        child = None
        while child is None and self.parent.poll() is None:
            try:
                children = Path(f"/proc/{self.parent.pid}/task/{self.parent.pid}/children").read_text().split()
                child = children[0] if children else None
            except OSError:
                return
        while child is not None:
            try:
                text = Path(f"/proc/{child}/smaps_rollup").read_text()
            except OSError:
                return
            for line in text.splitlines()[1:]:
                name, _, value = line.partition(":")
                if name in self.peaks:
                    self.peaks[name] = max(self.peaks[name], int(value.split()[0]) * 1024)
            time.sleep(0.001)

    def result(self):
        self.thread.join()
        return self.peaks


class Bench:
    def __init__(self, daywall, scratch, store):
        self.daywall = daywall
        self.dir = scratch
        self.store = store
        for name in ("www", "images", "config"):
            (scratch / name).mkdir()
        ca_key, self.ca = tls.make_ca(scratch, "bench-ca")
        key, cert = tls.make_server(scratch, "bench-server", ca_key, self.ca)
        shutil.copy(key, scratch / "server.key")
        shutil.copy(cert, scratch / "server.pem")
        self.hosts = scratch / "hosts"
        self.nginx = None
        self.images = set()
        self.shape = SHAPES[0]
        self.sample_memory = False
        subprocess.run(["cc", "-O2", "-o", str(scratch / "touch"), str(HERE / "touch.c")], check=True)

    def use(self, shape):
        """Points both host names at the shape's servers (the hosts file is read
        by every run)."""
        self.shape = shape
        self.hosts.write_text(f"{shape.address} localhost www.bing.com cn.bing.com\n::1 localhost\n")

    def start_server(self):
        (self.dir / "nginx.conf").write_text(nginx_config(self.dir))
        self.nginx = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                                       "-g", "daemon off;"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while subprocess.run(["curl", "-q", "-s", "-o", "/dev/null", "--cacert", str(self.ca), PAGE_URL]
                             ).returncode != 0:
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

    def drop_image(self, image_id):
        (self.dir / "images" / image_id).unlink()
        self.images.discard(image_id)

    def run(self, command, cwd, env):
        """Runs command to its end: seconds, peak resident bytes, and where
        memory is sampled the peaks of Memory. GNU time starts it and reports
        its peak: the kernel's figure for a child of this process would start at
        this process's own size, which a process's peak keeps across exec."""
        report = self.dir / "peak"
        started = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", str(report), *command], cwd=cwd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        memory = Memory(process) if self.sample_memory else None
        _, stderr = process.communicate()
        elapsed = time.perf_counter() - started
        if process.returncode != 0:
            raise SystemExit(f"{command[0]} failed ({process.returncode}): {stderr.decode(errors='replace')}")
        return elapsed, int(report.read_text().split()[-1]) * 1024, memory.result() if memory else None

    def fresh_workdir(self):
        work = self.store / "run"
        if work.exists():
            shutil.rmtree(work)
        work.mkdir()
        return work

    def daywall_env(self):
        # The desktop's setting kept in memory: GLib's keyfile backend, the
        # other one that works without a desktop session, watches its file, and
        # giving up that watch at exit waits for the kernel, which no desktop's
        # own settings store costs.
        return {"PATH": "/usr/bin:/bin", "HOME": str(self.dir), "SSL_CERT_FILE": str(self.ca),
                "GSETTINGS_BACKEND": "memory", "XDG_CONFIG_HOME": str(self.dir / "config")}

    def run_daywall(self, image_id=None, size=None):
        work = self.fresh_workdir()
        result = self.run([self.daywall], work, self.daywall_env())
        if image_id is not None and (work / ".data" / image_id).stat().st_size != size:
            raise SystemExit("daywall stored an incomplete image")
        return result

    def curl_command(self):
        command = ["curl", "-q", "-sS", "--compressed", "--cacert", str(self.ca)]
        return command + (["-L"] if self.shape.redirect else [])

    def run_curl(self, image_id=None, size=None):
        """curl fetching the page, and the image where given, then `sync` of the
        image file: times added, curl's peak memory."""
        work = self.fresh_workdir()
        command = [*self.curl_command(), "-o", "/dev/null", PAGE_URL]
        if image_id is not None:
            command += ["-o", "image.jpg", IMAGE_URL.format(image_id)]
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.dir)}
        elapsed, peak, memory = self.run(command, work, env)
        if image_id is not None:
            if (work / "image.jpg").stat().st_size != size:
                raise SystemExit("curl stored an incomplete image")
            synced, _, _ = self.run(["sync", "image.jpg"], work, env)
            elapsed += synced
        return elapsed, peak, memory

    def run_touch(self, size):
        """The machine's cost of touching size bytes of fresh memory once (with
        the start of a small program)."""
        return self.run([str(self.dir / "touch"), str(size)], self.dir, {})

    def side_by_side(self, runs, contenders):
        """contenders: name -> (function, args). All in one loop, taking turns
        at going first; name -> list of (seconds, peak, memory)."""
        results = {name: [] for name in contenders}
        order = list(contenders.items())
        for index in range(runs):
            rotation = order[index % len(order):] + order[:index % len(order)]
            for name, (function, args) in rotation:
                results[name].append(function(*args))
        return results


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def mib(size):
    return f"{size / MIB:.2f} MiB"


def timed(values):
    times = [t for t, _, _ in values]
    return statistics.median(times), min(times), max(times)


def describe(values):
    median, low, high = timed(values)
    return f"{ms(median)} [{ms(low)} .. {ms(high)}]"


def median_peak(values, key=None):
    if key is None:
        return statistics.median(m for _, m, _ in values)
    return statistics.median(memory[key] for _, _, memory in values)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("daywall", nargs="?", default=os.environ.get("DAYWALL", str(REPO / "build" / "daywall")))
    parser.add_argument("--runs", type=int, default=15, help="runs of each for the 4 MiB image")
    parser.add_argument("--large-runs", type=int, default=5, help="runs of each for the 256 MiB image")
    parser.add_argument("--memory-runs", type=int, default=3, help="runs of each for the memory figures")
    parser.add_argument("--adversarial-runs", type=int, default=5, help="runs of each for the adversarial page")
    parser.add_argument("--store", default="/var/tmp", help="directory on the disk that holds the working "
                                                             "directories (default /var/tmp)")
    parser.add_argument("--shapes", default=",".join(s.name for s in SHAPES), help="shapes to run, by name")
    parser.add_argument("--skip", default="", help="sections to leave out: timed,memory,adversarial,startup")
    parser.add_argument("--profile", metavar="OUT", help="also count daywall's instructions on the adversarial "
                                                         "page (HTTP/2, compressed on the fly) with callgrind")
    options = parser.parse_args()
    daywall = str(Path(options.daywall).resolve())
    if not os.access(daywall, os.X_OK):
        raise SystemExit(f"no daywall at {daywall}: build it first, or name it")
    if not only_loopback():
        raise SystemExit("run this through bench/run.sh: it needs a network namespace of its own")
    shapes = [s for s in SHAPES if s.name in options.shapes.split(",")]
    skip = set(options.skip.split(","))

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = Path(tempfile.mkdtemp(prefix="daywall-bench-"))
    # What the server sends is in memory; what the clients store is on disk.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3g,mode=0700", "daywall-bench", str(scratch)], check=True)
    store = Path(tempfile.mkdtemp(prefix="daywall-bench-store-", dir=options.store))
    hosts = scratch / "hosts"
    hosts.write_text("127.0.0.11 localhost www.bing.com cn.bing.com\n")
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)

    bench = Bench(daywall, scratch, store)
    try:
        print(f"daywall: {daywall}")
        print(f"store: {store} ({filesystem(store)}); nginx {nginx_version()}, one worker; "
              f"{os.cpu_count()} cores, load average {load()} before")
        print(f"busiest processes: {busiest()}")
        bench.use(SHAPES[0])
        bench.serve_page(pages.home_page(bench.serve_image(4 * MIB)))
        bench.start_server()
        for shape in shapes:
            bench.use(shape)
            print(f"{shape.name:11} {shape.description}: {check_shape(bench)}")

        if "timed" not in skip:
            first_run(bench, shapes, options)
        if "memory" not in skip:
            memory(bench, shapes, options)
        if "adversarial" not in skip:
            adversarial(bench, shapes, options)
        if "startup" not in skip:
            startup(bench, options)
        print(f"\nload average after: {load()}; busiest processes: {busiest()}")
    finally:
        bench.stop_server()
        subprocess.run(["umount", "/etc/hosts"])
        subprocess.run(["umount", "-l", str(scratch)])
        os.rmdir(scratch)
        shutil.rmtree(store, ignore_errors=True)


def first_run(bench, shapes, options):
    print("\n== First run of the day: daywall against curl plus `sync` of the image, median wall time "
          "[fastest .. slowest]; ratio of the medians (target <= 1.05); peak resident memory")
    for size_mib, runs in ((4, options.runs), (256, options.large_runs)):
        size = size_mib * MIB
        image_id = bench.serve_image(size)
        bench.serve_page(pages.home_page(image_id))
        print(f"-- page of {len(pages.home_page(image_id)) // 1024} KiB, image of {size_mib} MiB, {runs} runs each")
        for shape in shapes:
            bench.use(shape)
            result = bench.side_by_side(runs, {"daywall": (bench.run_daywall, (image_id, size)),
                                               "curl": (bench.run_curl, (image_id, size))})
            day, curl = timed(result["daywall"])[0], timed(result["curl"])[0]
            print(f"{shape.name:11} {size_mib:4d} MiB: daywall {describe(result['daywall'])}   "
                  f"curl+sync {describe(result['curl'])}   ratio {day / curl:.3f}   peak "
                  f"{mib(median_peak(result['daywall']))} / {mib(median_peak(result['curl']))}   "
                  f"load {load()}")
        bench.drop_image(image_id)


def memory(bench, shapes, options):
    print(f"\n== Memory by image size, {options.memory_runs} runs each, medians: peak resident (GNU time); "
          f"the highest anonymous and private dirty memory sampled every millisecond from /proc")
    bench.sample_memory = True
    peaks = {}
    for size_mib in (1, 1024):
        size = size_mib * MIB
        image_id = bench.serve_image(size)
        bench.serve_page(pages.home_page(image_id))
        for shape in shapes:
            bench.use(shape)
            result = bench.side_by_side(options.memory_runs, {"daywall": (bench.run_daywall, (image_id, size)),
                                                              "curl": (bench.run_curl, (image_id, size))})
            peaks[shape.name, size_mib] = median_peak(result["daywall"])
            figures = {name: (median_peak(values), median_peak(values, "Anonymous"),
                              median_peak(values, "Private_Dirty")) for name, values in result.items()}
            print(f"{shape.name:11} {size_mib:4d} MiB: peak {mib(figures['daywall'][0])} / "
                  f"{mib(figures['curl'][0])}   anonymous {mib(figures['daywall'][1])} / "
                  f"{mib(figures['curl'][1])}   private dirty {mib(figures['daywall'][2])} / "
                  f"{mib(figures['curl'][2])}   (daywall / curl)")
        bench.drop_image(image_id)
    bench.sample_memory = False
    for shape in shapes:
        print(f"{shape.name:11} daywall's peak from 1 MiB to 1 GiB image: "
              f"{(peaks[shape.name, 1024] - peaks[shape.name, 1]) / MIB:+.2f} MiB (target within 1 MiB)")


def adversarial(bench, shapes, options):
    image_id = bench.serve_image(MIB)
    page = pages.adversarial_page(image_id)
    bench.serve_page(page)
    print(f"\n== Adversarial page: {len(page) // MIB} MiB of the attribute on one line without \".jpg\", then a "
          f"valid line (gzip: {len(gzip.compress(page, 6)) // 1024} KiB); {options.adversarial_runs} runs each, "
          f"medians. daywall (page, search, 1 MiB image) against curl's bare transfer of the page, and against curl "
          f"doing the same work (page, image, sync); first touch: a program that touches {len(page) // MIB} MiB of "
          f"fresh memory once, less one that touches none; all in the same loop")
    for shape in shapes:
        bench.use(shape)
        result = bench.side_by_side(options.adversarial_runs, {
            "daywall": (bench.run_daywall, (image_id, MIB)), "curl": (bench.run_curl, ()),
            "same": (bench.run_curl, (image_id, MIB)),
            "touch": (bench.run_touch, (len(page),)), "none": (bench.run_touch, (0,))})
        day, bare, same = (timed(result[name])[0] for name in ("daywall", "curl", "same"))
        touch = timed(result["touch"])[0] - timed(result["none"])[0]
        print(f"{shape.name:11} daywall {describe(result['daywall'])}   bare transfer {describe(result['curl'])}   "
              f"ratio {day / bare:.2f} (target <= 2)   first touch {ms(touch)}   "
              f"daywall / (bare + first touch) {day / (bare + touch):.2f} (target <= 1.10 where the touch alone "
              f"exceeds the bare transfer)   same work {describe(result['same'])}   "
              f"daywall / (same work + first touch) {day / (same + touch):.2f}   peak "
              f"{mib(median_peak(result['daywall']))} / {mib(median_peak(result['curl']))}")
    if options.profile:
        bench.use(SHAPES[3])
        work = bench.fresh_workdir()
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={Path(options.profile).resolve()}",
                        bench.daywall], cwd=work, env=bench.daywall_env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(f"callgrind profile of the adversarial run in {options.profile}; read it with callgrind_annotate")
    bench.drop_image(image_id)


def startup(bench, options):
    """A run that ends before any connection: neither host name resolves."""
    print(f"\n== Start-up: a run that ends at once (no host name resolves), {options.runs} runs each, median")
    bench.hosts.write_text("::1 localhost\n")

    def failing(command, env):
        work = bench.fresh_workdir()
        started = time.perf_counter()
        subprocess.run(command, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return time.perf_counter() - started, 0, None

    curl = [*bench.curl_command(), "-o", "/dev/null", PAGE_URL]
    result = bench.side_by_side(options.runs, {
        "daywall": (failing, ([bench.daywall], bench.daywall_env())),
        "curl": (failing, (curl, {"PATH": "/usr/bin:/bin", "HOME": str(bench.dir)}))})
    print(f"daywall {describe(result['daywall'])}   curl {describe(result['curl'])}   "
          f"difference {ms(timed(result['daywall'])[0] - timed(result['curl'])[0])}")


def check_shape(bench):
    """What the page's answers look like on the wire, as curl sees them."""
    headers = bench.dir / "headers"
    out = subprocess.run([*bench.curl_command(), "-D", str(headers), "-o", "/dev/null",
                          "-w", "%{http_version} %{size_download}", PAGE_URL],
                         capture_output=True, text=True, check=True).stdout.split()
    heads = headers.read_text().lower()
    shown = [f"HTTP/{out[0]}", f"{int(out[1]) // 1024} KiB on the wire"]
    for name in ("content-encoding: gzip", "transfer-encoding: chunked", "content-length", "location"):
        if name in heads:
            shown.append(name if name != "location" else "302 first")
    expected = {"h1-length": "1.1", "h1-chunked": "1.1"}.get(bench.shape.name, "2")
    if out[0] != expected or "content-encoding: gzip" not in heads:
        raise SystemExit(f"{bench.shape.name}: the page came as {shown}")
    return ", ".join(shown)


def filesystem(path):
    return subprocess.run(["stat", "-f", "-c", "%T", str(path)], capture_output=True, text=True).stdout.strip()


def load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def busiest():
    """The processes that used the most CPU over one second, and the share of
    the machine's CPU that was busy."""
    def sample():
        ticks = {}
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                text = stat.read_text()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text[text.rindex(")") + 2:].split()
            ticks[stat.parent.name, name] = int(fields[11]) + int(fields[12])
        cpu = [int(v) for v in Path("/proc/stat").read_text().split("\n")[0].split()[1:]]
        return ticks, cpu

    before, cpu_before = sample()
    time.sleep(1)
    after, cpu_after = sample()
    hz = os.sysconf("SC_CLK_TCK")
    used = sorted(((after[key] - before.get(key, after[key])) / hz * 100, key[1]) for key in after)[::-1]
    deltas = [a - b for a, b in zip(cpu_after, cpu_before)]
    busy = 100 * (1 - (deltas[3] + deltas[4]) / sum(deltas))
    top = ", ".join(f"{name} {share:.0f}%" for share, name in used[:5] if share >= 1)
    return f"{busy:.0f}% of all cores busy; {top or 'no process above 1%'}"


def nginx_version():
    return subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().split("/")[-1]


if __name__ == "__main__":
    main()
