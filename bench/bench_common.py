"""Pieces the Python parts of the benchmark scripts share (found through
PYTHONPATH=bench): a free loopback port, a row of the table scripts/bench prints,
and the service's own account of its start-up steps."""
import os
import re
import socket


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bench_row(figure, value, target, unit, anchor_value="", anchor_name=""):
    """One row of the table (see bench_row in bench/common.bash)."""
    table = os.environ.get("QUILTARIUM_BENCH_TABLE")
    if table:
        with open(table, "a", encoding="utf-8") as out:
            out.write(f"{figure}\t{value:.2f}\t{target}\t{unit}\t{anchor_value}\t{anchor_name}\n")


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
