"""What every benchmark uses to drive the services, in one place: the build's
settings, a free loopback port, an installation root of the service, the service
process and the account-service stand-in started and stopped, a raw HTTP client
on loopback, the service's own account of its start-up steps, and a row of the
table scripts/bench prints.

Python benchmarks import it (PYTHONPATH=bench); the shell benchmarks call its
command line, so that each piece exists once:

    python3 bench/bench_common.py free-port
    python3 bench/bench_common.py row FIGURE VALUE TARGET UNIT [ANCHOR_VALUE ANCHOR_NAME]
    python3 bench/bench_common.py install-root DIR BUILD KEY_SUFFIX [ACCOUNT_URL]
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cache_value(build, name):
    """A value of the build's CMake cache ("" when absent)."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return ""


def free_port():
    """A free loopback port: bind port 0 and read back what the system chose."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bench_row(figure, value, target, unit, anchor_value="", anchor_name=""):
    """One row of the table scripts/bench prints at the end: the measured median,
    its target and, where there is one, the anchor measured side by side in the
    same run. UNIT "ms" or "MB": the row holds when VALUE < TARGET; "%": when
    VALUE >= TARGET."""
    table = os.environ.get("QUILTARIUM_BENCH_TABLE")
    if table:
        with open(table, "a", encoding="utf-8") as out:
            try:
                value = f"{float(value):.2f}"
            except ValueError:
                pass  # no figure: the table shows the row as unknown
            out.write(f"{figure}\t{value}\t{target}\t{unit}\t{anchor_value}\t{anchor_name}\n")


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def run_google_benchmark(exe, out, arguments=(), env=None):
    """Runs a Google Benchmark executable with its results written as JSON to
    `out`, printing its header and median lines; returns the results."""
    run = subprocess.run([exe, *arguments, f"--benchmark_out={out}", "--benchmark_out_format=json"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True, env=env)
    for line in run.stdout.decode().splitlines():
        if re.match(r"^(Benchmark|-+$|.*_median)", line):
            print(line)
    with open(out, encoding="utf-8") as results:
        return json.load(results)["benchmarks"]


def benchmark_median_ms(results, name):
    """The median real time of benchmark `name` in ms (the one run when there is
    no aggregate), or None."""
    for b in results:
        if b.get("run_name") == name and b.get("aggregate_name", "median") == "median":
            factor = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            return b["real_time"] * factor
    return None


def steps_of(stderr):
    """The start-up steps the service names when QUILTARIUM_STARTUP_TIMES is set:
    "start-up steps (ms): data folder 0.3; page read 1.2; ...; total 9.9"."""
    found = re.search(rb"start-up steps \(ms\):([^\n]*)", stderr)
    if not found:
        return None
    steps = {}
    for part in re.split(r"[;,]", found.group(1).decode()):
        name, _, value = part.strip().rpartition(" ")
        steps[name] = float(value)
    return steps


def steps_summary(runs, readies):
    """The median of each start-up step, what main took in all, and what lies
    outside main (process start, loading the libraries), in ms."""
    names = [name for name in runs[0] if name != "total"]
    parts = [f"{name} {median([r[name] for r in runs if name in r]):.1f}" for name in names]
    parts.append(f"in main in all {median([r['total'] for r in runs]):.1f}")
    parts.append("outside main (process start, loading the libraries) "
                 f"{median([ready - r['total'] for ready, r in zip(readies, runs)]):.1f}")
    return "; ".join(parts)


def install_root(directory, build, key_suffix, account_url=None):
    """An installation root for the service of `build`: the executable two levels
    below it, the page, and a release configuration that the build accepts, whose
    publishable key is the build's prefix followed by `key_suffix` and whose
    account service is `account_url` (a stand-in's address; test builds take
    their account-service address on any port), or the build's own address.
    Returns the publishable key."""
    os.makedirs(os.path.join(directory, "bin", "x"), exist_ok=True)
    os.makedirs(os.path.join(directory, "desktop"), exist_ok=True)
    shutil.copy2(os.path.join(build, "quiltarium-service"), os.path.join(directory, "bin", "x", "quiltarium-service"))
    # The page as the build assembles it from desktop/page/.
    shutil.copy2(os.path.join(build, "desktop", "Quiltarium.html"), os.path.join(directory, "desktop", "Quiltarium.html"))
    key = cache_value(build, "QUILTARIUM_PUBLISHABLE_KEY_PREFIX") + key_suffix
    config = (
        f'{{"supabaseUrl": "{account_url or cache_value(build, "QUILTARIUM_SUPABASE_URL")}", '
        f'"websiteUrl": "{cache_value(build, "QUILTARIUM_WEBSITE_URL")}",\n'
        ' "paddleEnvironment": "production", "googleEnabled": true, "applicationCheckoutEnabled": true,\n'
        f' "publishableKey": "{key}", "paddleClientToken": "{cache_value(build, "QUILTARIUM_PADDLE_TOKEN_PREFIX")}bench"}}\n'
    )
    with open(os.path.join(directory, "desktop", "config.json"), "w", encoding="utf-8") as out:
        out.write(config)
    return key


def http(port, method, path, body=None, timeout=120, origin=True):
    """One request to a loopback server on its own connection, as the page sends
    it: `body` bytes (or a value sent as JSON) with its Origin and Content-Type.
    Returns (status, body bytes)."""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    data = b""
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        if origin:
            head += f"Origin: http://127.0.0.1:{port}\r\n"
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(head.encode() + b"\r\n" + data)
    chunks = []
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    s.close()
    raw = b"".join(chunks)
    status = int(raw[9:12]) if len(raw) >= 12 else 0
    return status, raw.split(b"\r\n\r\n", 1)[-1]


class Service:
    """The service process of an installation root, started on a free port with a
    data folder, naming its start-up steps; stopped by closing its standard input,
    as the desktop host does."""

    def __init__(self, root, data, port=None):
        self.port = port or free_port()
        env = dict(os.environ, QUILTARIUM_STARTUP_TIMES="1")
        began = time.perf_counter()
        self.process = subprocess.Popen([os.path.join(root, "bin", "x", "quiltarium-service"), data, str(self.port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = self.process.stdout.readline()
        self.ready_ms = (time.perf_counter() - began) * 1000
        if line.strip() != b"READY":
            self.process.kill()
            raise SystemExit("the service did not print READY: " + self.process.stderr.read().decode(errors="replace"))

    def request(self, method, path, body=None, timeout=120):
        return http(self.port, method, path, body, timeout)

    def stop(self):
        """Closes standard input and waits for the end; the start-up steps."""
        self.process.stdin.close()
        self.process.wait(timeout=30)
        return steps_of(self.process.stderr.read())

    def kill(self):
        self.process.kill()
        self.process.wait()


class Standin:
    """The account-service stand-in of `build` on ports it chooses, read from its
    READY line; `url` is its address for an installation's configuration."""

    def __init__(self, build, publishable_key=None):
        certs = os.path.join(ROOT, "build", "certs")
        args = [os.path.join(build, "quiltarium-standin"), "--port", "0", "--control-port", "0",
                "--cert", os.path.join(certs, "standin.crt"), "--key", os.path.join(certs, "standin.key")]
        if publishable_key:
            args += ["--publishable-key", publishable_key]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # "READY https://127.0.0.1:<port> http://127.0.0.1:<control port>"
        line = self.process.stdout.readline().decode()
        found = re.match(r"READY (https://127\.0\.0\.1:\d+) http://127\.0\.0\.1:(\d+)", line)
        if not found:
            self.stop()
            raise SystemExit(f"the stand-in did not start: {line!r}")
        self.url = found.group(1)
        self.control_port = int(found.group(2))

    def control(self, method, path, body=None):
        status, answer = http(self.control_port, method, path, body, timeout=30, origin=False)
        if status != 200:
            raise SystemExit(f"stand-in {path}: {status} {answer[:200]!r}")
        return json.loads(answer or b"null")

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.stop()


def main(args):
    if args[:1] == ["free-port"] and len(args) == 1:
        print(free_port())
    elif args[:1] == ["row"] and len(args) in (5, 7):
        bench_row(*args[1:])
    elif args[:1] == ["install-root"] and len(args) in (4, 5):
        install_root(*args[1:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
