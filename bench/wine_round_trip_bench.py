#!/usr/bin/env python3
"""The keep-alive round trip of drennik.exe under Wine, with many links:
drennik.exe --debug (the windows-release build) under Wine, against PBXs
simulated on Linux (tools/pbxsim of the linux-release build) on loopback.
Link 1 is a prober that sends TEST_REQ every 5 ms and times the TEST_RSP;
every other link is a PBX sending a 200-byte ticket at a steady rate (one a
second by default), out of step with the others.

    bench/wine_round_trip_bench.py [--build DIR] [--windows-build DIR]
                                   [--links 200,1000] [--rate 1]
                                   [--seconds 30] [--prefix DIR]
                                   [--strace SECONDS] [--server-log FILE]
                                   [--neighbour LINKS [--neighbour-prefix DIR]]
                                   [--cpu-load N] [--starters N] [--native]

For each link count: the round trip (median, p99, max), the CPU of the
drennik.exe process and of the Wine server over the measured window (as a
share of one core), and the records that hold more than one ticket (two
tickets read as one chunk: the loop fell behind by more than the gap
between them). With --strace, `strace -c -f` on both processes for that
many seconds after the window, into files named in the output. With
--server-log, the Wine server's trace of every request it serves. With
--neighbour, a second drennik.exe with that many links of its own runs
beside the measured one, as other Windows programs do in the test suite:
in the same prefix it shares the Wine server, with --neighbour-prefix it has
one of its own. With --cpu-load, N processes spin on the CPU through the
window, as a parallel test suite keeps every core busy; with --starters, N
loops start Windows programs one after another in the same prefix, as the
Windows tests do beside the end-to-end ones; --native measures
the Linux build of drennik in the same way.

The Wine prefix (default build/wine-bench) is this benchmark's own, with a
Wine server of its own kept up for the whole run. Run as root for 1,000
links and more: the open-file limit is raised (the Wine server holds a copy
of every socket and file of the program).
"""

import argparse
import glob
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(ROOT, "tools", "wine-run")
WINESERVER = "/usr/lib/wine/wineserver64"


def prober(listener, connected, stop, queue):
    conn = common.accept(listener, True)
    connected.set()
    trips = []
    while not stop.is_set():
        start, ms = common.round_trip(conn)
        trips.append((start / 1e9, ms))
        time.sleep(0.005)
    conn.close()
    queue.put(trips)


def spin(until):
    while time.monotonic() < until:
        pass


def starter(until, env, queue):
    """Starts a Windows program after another in the prefix, as a test suite
    does, until `until`; puts the number started."""
    started = 0
    while time.monotonic() < until:
        subprocess.run([WINE_RUN, "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started += 1
    queue.put(started)


def start_collector(folder, windows_build, links, env, native=None):
    os.makedirs(folder)
    if native:
        shutil.copy(os.path.join(native, "drennik"), folder)
    else:
        shutil.copy(os.path.join(windows_build, "drennik.exe"), folder)
    ini = ("[TCP Service]\nextension=.dat\ndebug_mode=0\ntimeout_interval=3600\n"
           "connection_interval=30\nfile_interval=3600\n")
    ini += "".join(f"{i}={host}:{port}\n" for i, (host, port) in enumerate(links, 1))
    with open(os.path.join(folder, "drennik.ini"), "w") as f:
        f.write(ini)
    if native:
        return subprocess.Popen([os.path.join(folder, "drennik"), "--debug"], cwd=folder,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    # tools/wine-run execs the Wine loader, which keeps the process id: the
    # child is drennik.exe itself.
    return subprocess.Popen([WINE_RUN, os.path.join(folder, "drennik.exe"), "--debug"],
                            cwd=folder, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def merged_records(folder):
    """Records of the data folder longer than one ticket, and all records."""
    longer = total = 0
    for path in glob.glob(os.path.join(folder, "data", "*")):
        with open(path, "rb") as f:
            records = [r for r in f.read().split(b"\r\n") if r]
        total += len(records)
        longer += sum(1 for r in records if len(r) > common.TICKET)
    return longer, total


def strace_counts(pids, seconds, path):
    procs = [subprocess.Popen(["strace", "-c", "-f", "-o", f"{path}.{pid}", "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for pid in pids]
    time.sleep(seconds)
    for p in procs:
        p.send_signal(signal.SIGINT)
        p.wait(30)


def run(args, tmp, links, env):
    # Each run in a folder of its own: a simulator finds its ports file
    # by name, and a file of an earlier run would name ports long closed.
    tmp = tempfile.mkdtemp(dir=tmp)
    sim = common.Simulators(tmp, args.build, f"pbx{links}", links - 1,
                            ["--spread-addresses", "--spread-phase", "--rate", str(args.rate),
                             "--ticket-size", str(common.TICKET), "--threads", "8"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    connected, stop = multiprocessing.Event(), multiprocessing.Event()
    q = multiprocessing.Queue()
    p = multiprocessing.Process(target=prober, args=(listener, connected, stop, q))
    p.start()
    neighbour = None
    if args.neighbour:
        # Started first, so that it connects in the same second as the
        # measured one.
        nsim = common.Simulators(tmp, args.build, f"nb{links}", args.neighbour,
                                 ["--spread-addresses", "--spread-phase", "--rate", str(args.rate),
                                  "--ticket-size", str(common.TICKET), "--threads", "8"])
        neighbour = (nsim, start_collector(os.path.join(tmp, f"neighbour{links}"),
                                           args.windows_build, nsim.endpoints,
                                           args.neighbour_env or env))
    folder = os.path.join(tmp, f"collector{links}")
    launched = time.monotonic()
    collector = start_collector(folder, args.windows_build,
                                [("127.0.0.1", listener.getsockname()[1])] + sim.endpoints, env,
                                args.build if args.native else None)
    spinners = []
    try:
        # The first connect sweep comes 30 s after the start, and connects
        # every link at once; the window begins once they have settled.
        if not connected.wait(120):
            raise RuntimeError("drennik.exe did not connect the prober")
        time.sleep(10)
        with open(f"/proc/{collector.pid}/cmdline", "rb") as f:
            if not args.native and b"drennik.exe" not in f.read():
                raise RuntimeError("the child is not drennik.exe")
        spinners = [multiprocessing.Process(target=spin, args=(time.monotonic() + args.seconds + 1,))
                    for _ in range(args.cpu_load)]
        sq = multiprocessing.Queue()
        spinners += [multiprocessing.Process(target=starter,
                                             args=(time.monotonic() + args.seconds,
                                                   args.neighbour_env or env, sq))
                     for _ in range(args.starters)]
        for spinner in spinners:
            spinner.start()
        pids = [collector.pid, args.server.pid]
        cpu0, t0 = [common.cpu_seconds(pid) for pid in pids], time.monotonic()
        time.sleep(args.seconds)
        cpu1, t1 = [common.cpu_seconds(pid) for pid in pids], time.monotonic()
        stop.set()
        started = sum(sq.get() for _ in range(args.starters))
        for spinner in spinners:
            spinner.join()
        timed = [(ms, at) for at, ms in q.get() if t0 <= at < t1]
        trips = [ms for ms, _ in timed]
        slowest = max(timed)
        p.join()
        straced = ""
        if args.strace:
            path = os.path.join(args.out, f"strace-{links}")
            strace_counts(pids, args.strace, path)
            straced = f"strace -c: {path}.{pids[0]} (drennik.exe), {path}.{pids[1]} (wineserver)"
    finally:
        stop.set()
        for spinner in spinners:
            spinner.terminate()
        # Under Wine SIGINT is a console Ctrl+C: the normal shutdown.
        collector.send_signal(signal.SIGINT)
        try:
            collector.wait(60)
        except subprocess.TimeoutExpired:
            collector.kill()
            collector.wait()
        sim.stop()
        if neighbour:
            neighbour[1].send_signal(signal.SIGINT)
            try:
                neighbour[1].wait(60)
            except subprocess.TimeoutExpired:
                neighbour[1].kill()
                neighbour[1].wait()
            neighbour[0].stop()
    longer, total = merged_records(folder)
    trips.sort()
    share = [(b - a) / (t1 - t0) * 100 for a, b in zip(cpu0, cpu1)]
    print(f"| {links:,} | {statistics.median(trips):.2f} ms | {trips[int(len(trips) * 0.99)]:.1f} ms"
          f" | {trips[-1]:.1f} ms | {len(trips):,} | {share[0]:.0f} % | {share[1]:.0f} % |"
          f" {longer} of {total:,} |", flush=True)
    print(f"(the slowest sent {slowest[1] - launched:.1f} s after the program's start)",
          flush=True)
    if straced:
        print(straced, flush=True)
    if args.starters:
        print(f"(Windows programs started beside it: {started}, "
              f"{started / args.seconds:.1f}/s)", flush=True)
    shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/linux-release")
    parser.add_argument("--windows-build", default="build/windows-release")
    parser.add_argument("--links", type=lambda text: [int(n) for n in text.split(",")],
                        default=[200, 1000])
    parser.add_argument("--rate", type=float, default=1.0, help="tickets a second from each PBX")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--prefix", default=os.path.join(ROOT, "build", "wine-bench"))
    parser.add_argument("--strace", type=float, default=0)
    parser.add_argument("--out", default=".", help="folder of the strace counts")
    parser.add_argument("--neighbour", type=int, default=0, help="a second drennik.exe with "
                        "this many links beside the measured one, in the same Wine prefix (so "
                        "served by the same Wine server)")
    parser.add_argument("--neighbour-prefix", help="the second drennik.exe in this Wine prefix "
                        "instead, with a Wine server of its own; the --starters' programs too")
    parser.add_argument("--cpu-load", type=int, default=0, help="this many processes that "
                        "spin on a core each through the measured window")
    parser.add_argument("--starters", type=int, default=0, help="this many loops that each "
                        "start a Windows program (cmd.exe /c exit) after another in the same "
                        "prefix through the window")
    parser.add_argument("--native", action="store_true", help="the Linux drennik of --build "
                        "instead, for comparison (the Wine server's column is then that of an "
                        "idle server)")
    parser.add_argument("--server-log", help="the Wine server's trace of every request "
                        "(wineserver -d1) into this file; slows the server down")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.windows_build = os.path.abspath(args.windows_build)
    args.out = os.path.abspath(args.out)
    common.raise_open_files()
    env = dict(os.environ, WINEPREFIX=os.path.abspath(args.prefix))
    boot = subprocess.run([WINE_RUN, "wineboot", "-i"], env=env, capture_output=True, text=True)
    if boot.returncode != 0:
        raise RuntimeError("wineboot failed: " + boot.stderr)
    args.neighbour_env = None
    if args.neighbour_prefix:
        args.neighbour_env = dict(os.environ, WINEPREFIX=os.path.abspath(args.neighbour_prefix))
        boot = subprocess.run([WINE_RUN, "wineboot", "-i"], env=args.neighbour_env,
                              capture_output=True, text=True)
        if boot.returncode != 0:
            raise RuntimeError("wineboot failed: " + boot.stderr)
    subprocess.run([WINESERVER, "-k"], env=env, capture_output=True)
    subprocess.run([WINESERVER, "-w"], env=env, capture_output=True)
    # A server of this run's own, in the foreground, so that its CPU is known.
    log = open(args.server_log, "w") if args.server_log else subprocess.DEVNULL
    args.server = subprocess.Popen([WINESERVER, "-f", "-p"] + (["-d1"] if args.server_log else []),
                                   env=env, stdout=subprocess.DEVNULL, stderr=log)
    tmp = tempfile.mkdtemp(prefix="drennik-wine-trip-")
    try:
        beside = ""
        if args.native:
            beside = "; the Linux drennik, not drennik.exe under Wine"
        if args.starters:
            beside += (f"; {args.starters} loops starting Windows programs in "
                       + ("another prefix" if args.neighbour_prefix else "the same prefix"))
        if args.cpu_load:
            beside += f"; {args.cpu_load} processes spinning on the CPU"
        if args.neighbour:
            beside += (f"; beside it a second drennik.exe with {args.neighbour:,} links, "
                      + ("its own Wine server" if args.neighbour_prefix else "the same Wine server"))
        print(f"\ndrennik.exe under Wine, link 1 probed every 5 ms, the others "
              f"{args.rate:g} ticket/s each, {args.seconds:.0f} s{beside}\n")
        print("| Links | round trip median | p99 | max | round trips | drennik.exe CPU "
              "| wineserver CPU | records of two tickets or more |")
        print("|---|---|---|---|---|---|---|---|")
        for links in args.links:
            run(args, tmp, links, env)
    finally:
        # Every process of the prefix ends with its server, the service
        # manager and the device hosts among them.
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True)
        args.server.wait(30)
        if args.neighbour_env:
            subprocess.run([WINESERVER, "-k"], env=args.neighbour_env, capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
