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


# WEXA_BENCH_SERVER_CPUS / WEXA_BENCH_CLIENT_CPUS move a run to other cores, so
# that two benchmarks can share a machine without sharing cores.
SERVER_CPUS, CLIENT_CPUS = cores()
SERVER_CPUS = os.environ.get("WEXA_BENCH_SERVER_CPUS", SERVER_CPUS)
CLIENT_CPUS = os.environ.get("WEXA_BENCH_CLIENT_CPUS", CLIENT_CPUS)


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if shutil.which("taskset") else []) + argv
