#!/usr/bin/env python3
"""The keep-alive round trip of one link while operators and scrapers ask:
drennik --debug with N links on loopback (default 2,000: one prober, the
rest simulated PBXs sending a ticket every 5 s), and 8 clients that each
fetch /metrics from the status endpoint and run `drennik --status`, in a
loop, as fast as they are answered. The prober on link 1 sends TEST_REQ
every 5 ms and times the TEST_RSP.

    bench/status_load_bench.py [--build DIR] [--links 2000] [--clients 8]
                               [--seconds 20]

Prints the round trip without the clients and with them (median, p99,
max), the fetches made, and the size of each text. Run as root for more
than about 500 links: the open-file limit is raised.
"""

import argparse
import http.client
import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import copy_limit_bench as common  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_collector(folder, build, links, http_port):
    os.makedirs(folder)
    shutil.copy(os.path.join(build, "drennik"), folder)
    ini = ("[TCP Service]\nextension=.dat\ndebug_mode=0\ntimeout_interval=3600\n"
           "connection_interval=30\nfile_interval=3600\n")
    ini += "".join(f"{i}={host}:{port}\n" for i, (host, port) in enumerate(links, 1))
    ini += f"[Status]\nlisten=127.0.0.1:{http_port}\n"
    with open(os.path.join(folder, "drennik.ini"), "w") as f:
        f.write(ini)
    return subprocess.Popen([os.path.join(folder, "drennik"), "--debug"], cwd=folder,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def prober(listener, until, queue):
    conn = common.accept(listener, True)
    trips = []
    while time.monotonic() < until:
        start, ms = common.round_trip(conn)
        trips.append((start / 1e9, ms))
        time.sleep(0.005)
    queue.put(trips)


def client(folder, http_port, start, until, asks, queue):
    while time.monotonic() < start:
        time.sleep(0.01)
    metrics = status = 0
    sizes = [0, 0]
    while time.monotonic() < until:
        if "metrics" in asks:
            conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
            conn.request("GET", "/metrics")
            body = conn.getresponse().read()
            conn.close()
            sizes[0] = len(body)
            metrics += 1
        if "status" in asks:
            out = subprocess.run([os.path.join(folder, "drennik"), "--status"],
                                 capture_output=True, check=True).stdout
            sizes[1] = len(out)
            status += 1
    queue.put((metrics, status, sizes))


def summary(trips):
    ms = sorted(t for _, t in trips)
    return (f"{statistics.median(ms):.2f} ms | {ms[int(len(ms) * 0.99)]:.2f} ms | "
            f"{ms[-1]:.2f} ms | {len(ms)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/linux-release")
    parser.add_argument("--links", type=int, default=2000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--asks", default="metrics,status",
                        help="what each client asks for in turn: metrics (over HTTP), status "
                        "(the command), or both")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    common.raise_open_files()
    tmp = tempfile.mkdtemp(prefix="drennik-status-load-")
    try:
        sim = common.Simulators(tmp, args.build, "pbx", args.links - 1,
                                ["--spread-addresses", "--spread-phase", "--rate", "0.2",
                                 "--ticket-size", str(common.TICKET), "--threads", "8"])
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        http_port = free_port()
        folder = os.path.join(tmp, "collector")
        # The first connect sweep comes 30 s after the start; then quiet, then
        # the clients.
        started = time.monotonic()
        quiet = (started + 40, started + 40 + args.seconds)
        loaded = (quiet[1] + 1, quiet[1] + 1 + args.seconds)
        q = multiprocessing.Queue()
        p = multiprocessing.Process(target=prober, args=(listener, loaded[1], q))
        p.start()
        collector = start_collector(folder, args.build,
                                    [("127.0.0.1", listener.getsockname()[1])] + sim.endpoints,
                                    http_port)
        cq = multiprocessing.Queue()
        clients = [multiprocessing.Process(target=client,
                                           args=(folder, http_port, loaded[0], loaded[1],
                                                 args.asks.split(","), cq))
                   for _ in range(args.clients)]
        for c in clients:
            c.start()
        trips = q.get()
        results = [cq.get() for _ in clients]
        for c in clients:
            c.join()
        p.join()
        collector.send_signal(signal.SIGTERM)
        collector.wait(120)
        sim.stop()
        metrics = sum(r[0] for r in results)
        status = sum(r[1] for r in results)
        sizes = results[0][2]
        print(f"\n{args.links:,} links, {args.clients} clients asking for {args.asks}, "
              f"{args.seconds:.0f} s each phase\n")
        print("| Phase | round trip median | p99 | max | round trips |")
        print("|---|---|---|---|---|")
        print(f"| no clients | {summary([t for t in trips if quiet[0] <= t[0] < quiet[1]])} |")
        print(f"| {args.clients} clients | "
              f"{summary([t for t in trips if loaded[0] <= t[0] < loaded[1]])} |")
        print(f"\n/metrics fetched {metrics} times ({metrics / args.seconds:.1f}/s, "
              f"{sizes[0]:,} bytes), --status run {status} times "
              f"({status / args.seconds:.1f}/s, {sizes[1]:,} bytes)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
