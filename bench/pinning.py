"""Cores of the benchmarks: the server and the clients on different cores,
so that each figure measures the server and not the two fighting."""
import os
import shutil


def cores():
    n = os.cpu_count() or 2
    if n >= 8:
        return "0-3", "4-7"
    if n >= 4:
        return "0-1", "2-3"
    return "0", str(n - 1)


def cpu_count(cpus):
    """How many cores a taskset list ("0-3,6") names."""
    n = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        n += int(last or first) - int(first) + 1
    return n


# WEXA_BENCH_SERVER_CPUS / WEXA_BENCH_CLIENT_CPUS move a run to other cores, so
# that two benchmarks can share a machine without sharing cores.
SERVER_CPUS, CLIENT_CPUS = cores()
_moved = "WEXA_BENCH_SERVER_CPUS" in os.environ or "WEXA_BENCH_CLIENT_CPUS" in os.environ
SERVER_CPUS = os.environ.get("WEXA_BENCH_SERVER_CPUS", SERVER_CPUS)
CLIENT_CPUS = os.environ.get("WEXA_BENCH_CLIENT_CPUS", CLIENT_CPUS)
# The figures with many client processes at once (8 python sessions, 16
# curls) keep four client cores fully busy, and then measure the clients: where
# the machine has the cores, they get eight (WEXA_BENCH_PARALLEL_CLIENT_CPUS
# sets them; a run moved to other cores keeps its own).
PARALLEL_CLIENT_CPUS = os.environ.get(
    "WEXA_BENCH_PARALLEL_CLIENT_CPUS",
    "4-11" if (os.cpu_count() or 2) >= 12 and not _moved else CLIENT_CPUS)


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if shutil.which("taskset") else []) + argv
