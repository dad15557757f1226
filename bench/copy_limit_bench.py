#!/usr/bin/env python3
"""The ticket path against a plain copier, with a sender that is never the
limit. Runs the release binaries (drennik, pbxsim) and socat on loopback.

  throughput  pbxsim --send-file (sendfile after the handshake) --> drennik | socat
  many        pbxsim --rate 50 on 1,000 or 9,000 loopback addresses --> drennik | one socat a
              link | the minimal receivers of bench/minimal (epoll, io_uring, Asio), in turns
              in every round
  latency     a PBX in this script, 100 tickets/s, stamped at write --> drennik | socat
  rotation    1,000 or 32,767 links with an open file each; a prober on link 1
              times the keep-alive round trip while the files rotate
  burst       pbxsim --send-file sends 1 GiB on link 1; a prober on link 2 times
              the keep-alive round trip meanwhile

Every part checks that the output holds exactly the bytes sent, less the
CR LF after each record (the tickets hold no CR LF); the many part reports
a leg whose output is wrong, counts it and leaves it out of the medians.

    bench/copy_limit_bench.py [--build DIR] [--rounds 5] [--gigabytes 1]
                              [--rotation-links 1000,0] [--bursts 3] [--many-links 1000,9000]
                              [--most-socats N] [--drennik-baseline BINARY] [PART ...]

PART is throughput, many, latency, rotation or burst (default all). Run as root:
the open-file limit is raised for 32,767 links, and perf counts the system
calls (its software tracepoints; no hardware counters are needed).
"""

import argparse
import glob
import itertools
import multiprocessing
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TICKET = 200
ON_CONNECT = b"\x00\x01\x53"
INIT_REQ = b"\x00\x02\x00\x00"
PROCEED = b"\x00\x01\x50"
INIT_RSP = b"\x00\x03\x01\x00\x01"
TEST_REQ = b"\x00\x08TEST_REQ"
TEST_RSP = b"\x00\x08TEST_RSP"


def now():
    return time.monotonic_ns() / 1e9


def cpu_seconds(pid):
    """Scheduler run time of all threads of pid, in seconds."""
    total = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(stat) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def ticket(number, seq):
    # Lower-case letters and digits only: no command byte, no CR LF.
    head = b"pbx%d %09d " % (number, seq)
    return (head + b"abcdefghijklmnopqrstuvwxyz0123456789" * 6)[:TICKET]


def syscalls(pids, seconds):
    """System calls entered by pids (all their threads) over `seconds`."""
    out = subprocess.run(
        ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", ",".join(map(str, pids)),
         "--", "sleep", str(seconds)], capture_output=True, text=True, check=True).stderr
    for line in out.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and "raw_syscalls" in fields[2]:
            return int(fields[0])
    raise RuntimeError("perf counted nothing: " + out)


class Collector:
    """drennik --debug in a program folder of its own."""

    def __init__(self, folder, build, links, connection=30, rotation=3600, mode=0, zero=0):
        os.makedirs(folder)
        shutil.copy(os.path.join(build, "drennik"), folder)
        ini = ("[TCP Service]\nextension=.dat\ndebug_mode=0\ntimeout_interval=3600\n"
               f"connection_interval={connection}\nfile_interval={rotation}\n"
               f"eliminate_nonascii={mode}\neliminate_0={zero}\n")
        ini += "".join(f"{i}={host}:{port}\n" for i, (host, port) in enumerate(links, 1))
        with open(os.path.join(folder, "drennik.ini"), "w") as f:
            f.write(ini)
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.started = now()
        self.proc = subprocess.Popen([os.path.join(folder, "drennik"), "--debug"], cwd=folder,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def files(self, pattern="*"):
        return sorted(glob.glob(os.path.join(self.data, pattern)))

    def files_of_links(self):
        """The files of each link, by link number, in the order of their names."""
        links = {}
        for path in self.files():
            links.setdefault(int(os.path.basename(path).split("_")[0]), []).append(path)
        return links

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(120)


class Simulators:
    """PBXs spread over as many simulators as the open-file limit asks for
    (a PBX with its record takes four descriptors), each PBX on a loopback
    address of its own (with --spread-addresses); each records its own."""

    def __init__(self, folder, build, name, count, args, per=2000):
        self.sims, self.records = [], []
        for first in range(0, count, per):
            record = os.path.join(folder, f"{name}-rec{first}")
            n = min(per, count - first)
            self.sims.append(Simulator(folder, build, f"{name}-{first}",
                                       ["--count", str(n), "--record", record,
                                        "--address-offset", str(first)] + args))
            self.records += [(record, k) for k in range(1, n + 1)]
        self.endpoints = [e for sim in self.sims for e in sim.endpoints]

    def sent(self, link):
        """What the PBX of link `link` (1 up) sent."""
        return recorded(*self.records[link - 1])

    def stop(self):
        for sim in self.sims:
            sim.stop()

    def remove(self):
        """The records and ports files, once checked."""
        for record, _ in self.records[::1]:
            shutil.rmtree(record, ignore_errors=True)
        for sim in self.sims:
            for path in (sim.ports_file, sim.err.name):
                if os.path.exists(path):
                    os.remove(path)


class Simulator:
    def __init__(self, folder, build, name, args):
        self.ports_file = os.path.join(folder, name + ".ports")
        self.err = open(os.path.join(folder, name + ".err"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(build, "tools", "pbxsim"), "--ports-file", self.ports_file] + args,
            stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = now() + 60
        while not os.path.exists(self.ports_file):
            if now() > deadline or self.proc.poll() is not None:
                raise RuntimeError("pbxsim did not listen: " + name)
            time.sleep(0.02)
        self.endpoints = []
        with open(self.ports_file) as f:
            for line in f:
                words = line.split()
                self.endpoints.append((words[0], int(words[1])) if len(words) == 2
                                      else ("127.0.0.1", int(words[0])))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)
        self.err.close()


def stripped(path, start=0, end=None):
    """The file from byte `start` on (up to `end`), less CR LF."""
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(-1 if end is None else end - start).replace(b"\r\n", b"")


def recorded(folder, number):
    """What PBX `number` sent on its connections, less the handshake answers,
    which a collector cuts out."""
    with open(os.path.join(folder, f"pbx{number}.sent"), "rb") as f:
        data = f.read()
    return data[len(PROCEED + INIT_RSP):] if data.startswith(PROCEED + INIT_RSP) else data


def wait_whole(path, size, last):
    """Polls the file until it holds `size` ticket bytes or more and ends in
    the ticket `last`."""
    while True:
        got = os.path.getsize(path)
        if got >= size:
            with open(path, "rb") as f:
                f.seek(max(0, got - 4 * TICKET))
                if f.read().replace(b"\r\n", b"").endswith(last):
                    return
        time.sleep(0.0005)


def drop_cached(path):
    """Lets the page cache drop the file's pages (clean once synced): a
    collector's file that the bench leaves as written, and reads to check,
    would otherwise pile up gigabytes there from leg to leg."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def check(got, sent, what):
    if got != sent:
        raise RuntimeError(f"{what}: the output ({len(got)} bytes less CR LF) is not the "
                           f"{len(sent)} bytes sent")


# --- Throughput --------------------------------------------------------------

def memory_folder(size):
    """A folder in memory (tmpfs) with room for a sender's source file, or
    None: the sender then reads no disk while the receiver writes to it."""
    try:
        room = os.statvfs("/dev/shm")
    except OSError:
        return None
    if room.f_bavail * room.f_frsize < 2 * size:
        return None
    return tempfile.mkdtemp(prefix="drennik-copy-", dir="/dev/shm")


def throughput(args, tmp):
    folder = memory_folder(args.gigabytes * 1e9)
    try:
        throughput_from(args, tmp, folder or tmp)
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


def throughput_from(args, tmp, source_folder):
    count = int(args.gigabytes * 1e9) // TICKET
    sent = b"".join(ticket(1, seq) for seq in range(count))
    source = os.path.join(source_folder, "tickets")
    with open(source, "wb") as f:
        f.write(sent)
    last = sent[-TICKET:]
    # One simulator for the collectors (the handshake, then the file) and one
    # for socat (the file at once): each serves a connection at a time.
    for_drennik = Simulator(tmp, args.build, "sim-d", ["--count", "3", "--send-file", source])
    for_socat = Simulator(tmp, args.build, "sim-s",
                          ["--send-file", source, "--no-wait-handshake"])
    period, stagger = 45, 15
    rows = {}
    collectors = {}
    for slot, (name, mode, zero) in enumerate([("drennik, filter off", 0, 0),
                                               ("drennik, mode 1", 1, 0),
                                               ("drennik, mode 2", 2, 0)]):
        if slot:
            time.sleep(stagger)
        collectors[name] = Collector(os.path.join(tmp, f"c{slot}"), args.build,
                                     [for_drennik.endpoints[slot]], connection=period, mode=mode,
                                     zero=zero)

    # Where each collector's working file ended at its last leg: the file
    # stays as the collector wrote it (emptied under it, it would no longer
    # be the file the collector keeps account of), and a leg is what comes
    # after that.
    ends = {}

    def drennik_leg(name):
        c = collectors[name]

        def written():
            files = c.files("*.vrk")
            return os.path.getsize(files[0]) if files else 0

        begin = ends.get(name, 0)
        if written() > begin:
            # The collector's connection came before its turn: that gigabyte
            # goes untimed, the next one is the leg.
            path = c.files("*.vrk")[0]
            wait_whole(path, begin + len(sent), last)
            untimed, begin = begin, written()
            check(stripped(path, untimed, begin), sent, f"{name}, untimed")
            drop_cached(path)
        cpu0, send0 = cpu_seconds(c.proc.pid), cpu_seconds(for_drennik.proc.pid)
        while written() <= begin:
            time.sleep(0.0005)
        start = now()
        path = c.files("*.vrk")[0]
        wait_whole(path, begin + len(sent), last)
        wall = now() - start
        cpu, send = cpu_seconds(c.proc.pid) - cpu0, cpu_seconds(for_drennik.proc.pid) - send0
        disk = to_disk(path)
        ends[name] = os.path.getsize(path)
        check(stripped(path, begin), sent, name)
        drop_cached(path)
        return wall, cpu, send, *disk

    def socat_leg(name, options):
        out = os.path.join(tmp, "socat.out")
        send0 = cpu_seconds(for_socat.proc.pid)
        host, port = for_socat.endpoints[0]
        start = now()
        proc = subprocess.Popen(["socat"] + options +
                                ["-u", f"TCP:{host}:{port}", f"OPEN:{out},creat,trunc"])
        _, status, usage = os.wait4(proc.pid, 0)
        wall = now() - start
        proc.returncode = status
        if status != 0:
            raise RuntimeError(f"{name} failed: {status}")
        send = cpu_seconds(for_socat.proc.pid) - send0
        disk = to_disk(out)
        check(stripped(out), sent, name)
        os.remove(out)
        return wall, usage.ru_utime + usage.ru_stime, send, *disk

    def to_disk(path):
        """The time and the CPU (this process's, which the sync's writeback is
        charged to) that an fsync of the leg's output takes right after it:
        what the receiver left for the kernel to write back."""
        before, start = resource.getrusage(resource.RUSAGE_SELF), now()
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        wall, after = now() - start, resource.getrusage(resource.RUSAGE_SELF)
        return wall, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime

    legs = [("drennik, filter off", None), ("socat, default buffer", []),
            ("drennik, mode 1", None), ("socat -b 1048576", ["-b", "1048576"]),
            ("drennik, mode 2", None)]
    for round_ in range(args.rounds):
        for name, options in legs:
            leg = drennik_leg(name) if options is None else socat_leg(name, options)
            rows.setdefault(name, []).append(leg)
            print(f"round {round_ + 1} {name}: {len(sent) / leg[0] / 1e6:.0f} MB/s, "
                  f"{leg[1] / (len(sent) / 1e9):.3f} CPU s/GB, sender {leg[2] / leg[0]:.0%}; "
                  f"on disk {len(sent) / (leg[0] + leg[3]) / 1e6:.0f} MB/s, "
                  f"{(leg[1] + leg[4]) / (len(sent) / 1e9):.3f} CPU s/GB", flush=True)
    for c in collectors.values():
        c.stop()
    for_drennik.stop()
    for_socat.stop()

    gb = len(sent) / 1e9

    def medians(name):
        legs_ = rows[name]
        return (statistics.median(len(sent) / w / 1e6 for w, *_ in legs_),
                statistics.median(c / gb for _, c, *_ in legs_),
                statistics.median(s / w for w, _, s, *_ in legs_),
                statistics.median(len(sent) / (w + dw) / 1e6 for w, _, _, dw, _ in legs_),
                statistics.median((c + dc) / gb for _, c, _, _, dc in legs_))

    base = medians("socat -b 1048576")
    print(f"\nThroughput, {gb:g} GB of {TICKET}-byte tickets on one link, medians of "
          f"{args.rounds} rounds; \"on disk\": with the fsync of the output right after "
          "the leg\n")
    print("| Receiver | MB/s | CPU s per GB | sender busy | MB/s ratio | CPU ratio "
          "| on disk: MB/s | CPU s per GB | MB/s ratio | CPU ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name in ["socat, default buffer", "socat -b 1048576", "drennik, filter off",
                 "drennik, mode 1", "drennik, mode 2"]:
        rate, cpu, busy, disk_rate, disk_cpu = medians(name)
        print(f"| {name} | {rate:,.0f} | {cpu:.3f} | {busy:.0%} | {rate / base[0]:.2f} | "
              f"{cpu / base[1]:.2f} | {disk_rate:,.0f} | {disk_cpu:.3f} | "
              f"{disk_rate / base[3]:.2f} | {disk_cpu / base[4]:.2f} |")


# --- Many paced links ---------------------------------------------------------

def appended(paths, sizes):
    """Records and ticket bytes written to paths since `sizes`."""
    records = tickets = 0
    for path in paths:
        with open(path, "rb") as f:
            f.seek(sizes.get(path, 0))
            new = f.read()
        crlf = new.count(b"\r\n")
        records += crlf
        tickets += len(new) - 2 * crlf
    return records, tickets // TICKET


def sizes_of(paths):
    return {path: os.path.getsize(path) for path in paths}


def proc_times(pid):
    """User and system CPU seconds of pid (all its threads), from /proc/PID/stat."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0, 0.0
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


class Window:
    """CPU, user and system time of the receiver's pids and the simulators'
    over a measured window, the system calls counted by perf meanwhile."""

    def __init__(self, pids, sim_pids, seconds):
        def sample():
            return ([cpu_seconds(p) for p in pids], [proc_times(p) for p in pids],
                    [cpu_seconds(p) for p in sim_pids])
        cpu0, times0, sim0 = sample()
        self.calls = syscalls(pids, seconds)
        cpu1, times1, sim1 = sample()
        self.cpu = sum(cpu1) - sum(cpu0)
        self.user = sum(t[0] for t in times1) - sum(t[0] for t in times0)
        self.system = sum(t[1] for t in times1) - sum(t[1] for t in times0)
        # The busiest simulator process, in cores (it runs SIM_THREADS threads).
        self.sim_cpu = sum(sim1) - sum(sim0)
        self.sim_busiest = max(b - a for a, b in zip(sim0, sim1)) / seconds


def wait_for(condition, seconds, what):
    deadline = now() + seconds
    while not condition():
        if now() > deadline:
            raise RuntimeError(what)
        time.sleep(0.1)


# The receivers of the `many` part besides drennik and socat: the
# collector's work at its plainest (bench/minimal), built beside drennik.
MINIMAL = [("minimal epoll", "minimal_epoll"), ("minimal io_uring", "minimal_uring"),
           ("minimal Asio", "minimal_asio")]
SIM_THREADS = 8
LEGS = itertools.count(1)  # each leg's files have names of their own
UNAVAILABLE = 3  # a minimal receiver's exit status where its kernel interface is not


def faulty(name, wrong, sim, said):
    """A leg whose output is not what was sent: reported, counted and left
    out of the medians, and the run goes on."""
    print(f"CHECK FAILED: {name}: the output of {len(wrong)} links is not what was sent "
          f"(link {wrong[0]} first); the leg is left out. {said[:300]}", flush=True)
    return False


def drennik_leg(args, tmp, links, sim_args, window, build, name):
    leg = f"many-{name}{links}-{next(LEGS)}"
    sim = Simulators(tmp, args.build, leg, links, sim_args)
    c = Collector(os.path.join(tmp, leg), build, sim.endpoints, connection=30)
    wait_for(lambda: len(c.files("*.vrk")) == links, 120, f"{name}: not every link writes")
    time.sleep(args.settle)
    paths = c.files("*.vrk")
    sizes = sizes_of(paths)
    w = Window([c.proc.pid], [s.proc.pid for s in sim.sims], window)
    records, tickets = appended(paths, sizes)
    sim.stop()
    time.sleep(1)
    c.stop()
    by_link = c.files_of_links()
    wrong = [n for n in range(1, links + 1)
             if b"".join(stripped(p) for p in by_link.get(n, [])) != sim.sent(n)]
    shutil.rmtree(c.folder)
    sim.remove()
    if wrong:
        return faulty(name, wrong, sim, "")
    return w, records, tickets


def socat_leg(args, tmp, links, sim_args, window):
    leg = f"many-s{links}-{next(LEGS)}"
    sim = Simulators(tmp, args.build, leg, links, sim_args + ["--no-wait-handshake"])
    outs = [os.path.join(tmp, f"{leg}-{n}.out") for n in range(1, links + 1)]
    socats = [subprocess.Popen(["socat", "-u", f"TCP:{h}:{p}", f"OPEN:{o},creat,trunc"])
              for (h, p), o in zip(sim.endpoints, outs)]
    wait_for(lambda: all(os.path.exists(o) for o in outs), 120, "socat: not every link writes")
    time.sleep(args.settle)
    sizes = sizes_of(outs)
    w = Window([s.pid for s in socats], [s.proc.pid for s in sim.sims], window)
    _, tickets = appended(outs, sizes)
    sim.stop()
    for s in socats:
        s.wait(30)
    wrong = [n for n, out in enumerate(outs, 1) if stripped(out) != sim.sent(n)]
    for out in outs:
        os.remove(out)
    sim.remove()
    if wrong:
        return faulty("socat", wrong, sim, "")
    # socat writes what each read took: a record is a chunk.
    return w, tickets, tickets


def minimal_leg(args, tmp, links, sim_args, window, name, program):
    """None when the program finds its kernel interface unavailable here, or
    was not built (the io_uring one needs liburing)."""
    binary = os.path.join(args.build, "bench", program)
    if not os.path.exists(binary):
        return None
    leg = f"many-{program}{links}-{next(LEGS)}"
    sim = Simulators(tmp, args.build, leg, links, sim_args)
    folder = os.path.join(tmp, leg)
    os.makedirs(folder)
    endpoints = os.path.join(folder, "endpoints")
    with open(endpoints, "w") as f:
        f.writelines(f"{h} {p}\n" for h, p in sim.endpoints)
    err = open(os.path.join(tmp, leg + ".err"), "w")
    proc = subprocess.Popen([binary, endpoints, folder], stdout=subprocess.PIPE, stderr=err)
    line = proc.stdout.readline()
    if not line.startswith(b"ready"):
        sim.stop()
        shutil.rmtree(folder)
        sim.remove()
        if proc.wait(30) == UNAVAILABLE:
            return None
        raise RuntimeError(f"{name} failed: {proc.returncode}")
    outs = [os.path.join(folder, f"{n}.out") for n in range(1, links + 1)]
    time.sleep(args.settle)
    sizes = sizes_of(outs)
    w = Window([proc.pid], [s.proc.pid for s in sim.sims], window)
    records, tickets = appended(outs, sizes)
    # The PBXs end their connections; the receiver ends with the last.
    sim.stop()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.terminate()
        proc.wait(10)
    err.close()
    wrong = [n for n, out in enumerate(outs, 1) if stripped(out) != sim.sent(n)]
    shutil.rmtree(folder)
    sim.remove()
    if wrong:
        with open(err.name) as f:
            return faulty(name, wrong, sim, f.read().strip())
    os.remove(err.name)
    return w, records, tickets


def many(args, tmp, links, window=10):
    # 50 tickets/s a link, or less where that would pass the total: 9,000
    # links at 50 would ask 450,000 tickets/s of one collector thread and
    # more cores than the machine has of the simulators.
    rate = min(50.0, args.many_total_rate / links)
    sim_args = ["--spread-addresses", "--rate", str(rate), "--ticket-size", str(TICKET),
                "--threads", str(SIM_THREADS)]
    socat_links = min(links, args.most_socats)
    legs = [("drennik", lambda: drennik_leg(args, tmp, links, sim_args, window, args.build,
                                            "d"))]
    if args.drennik_baseline:
        legs.append(("drennik baseline",
                     lambda: drennik_leg(args, tmp, links, sim_args, window,
                                         os.path.dirname(os.path.abspath(args.drennik_baseline)),
                                         "b")))
    legs.append(("socat", lambda: socat_leg(args, tmp, socat_links, sim_args, window)))
    for name, program in MINIMAL:
        legs.append((name, lambda name=name, program=program:
                     minimal_leg(args, tmp, links, sim_args, window, name, program)))
    results = {}
    failed = {}
    skipped = set()
    for round_ in range(args.rounds):
        # Each round in another order, so that a drift of the machine
        # favours no receiver.
        turn = round_ % len(legs)
        for name, leg in legs[turn:] + legs[:turn]:
            if name in skipped:
                continue
            got = leg()
            if got is False:
                failed[name] = failed.get(name, 0) + 1
                continue
            if got is None:
                print(f"{name}: unavailable here, left out", flush=True)
                skipped.add(name)
                continue
            w, records, tickets = got
            offered = (socat_links if name == "socat" else links) * rate * window
            row = {"cpu": w.cpu / tickets * 1e6, "calls": w.calls / records,
                   "per_chunk": tickets / records, "user": w.user / max(w.user + w.system, 1e-9),
                   "sim_cpu": w.sim_cpu / tickets * 1e6, "sim_busiest": w.sim_busiest,
                   "delivered": tickets / offered}
            results.setdefault(name, []).append(row)
            print(f"{links} links at {rate:g}/s, round {round_ + 1}, {name}: {row['cpu']:.2f} µs CPU a ticket, "
                  f"{row['calls']:.2f} calls a chunk, user {row['user']:.1%}, pbxsim busiest "
                  f"{row['sim_busiest']:.2f} of {SIM_THREADS} cores, delivered {row['delivered']:.1%}",
                  flush=True)
    medians = {name: {key: statistics.median(r[key] for r in rows) for key in rows[0]}
               for name, rows in results.items()}
    for name, m in medians.items():
        m["failed"] = failed.get(name, 0)
    return medians, socat_links, rate


def many_links(args, tmp):
    print(f"\nMany links at 50 tickets/s each (at most {args.many_total_rate:,.0f} in all), a 10 s window, medians of {args.rounds} rounds; "
          "pbxsim: its CPU a ticket, its busiest process's share of one core, and the tickets "
          f"delivered against those offered (the busiest simulator process in cores, of the "
          f"{SIM_THREADS} its threads may use)\n")
    print("| Links | Receiver | CPU a ticket | system calls a chunk | tickets a chunk | "
          "user-space share | pbxsim CPU a ticket | pbxsim busiest | delivered | "
          "legs with a wrong output |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    ratios = []
    for links in args.many_links:
        r, socat_links, rate = many(args, tmp, links)
        for name, m in r.items():
            shown = name if name != "socat" or socat_links == links else \
                f"socat (on {socat_links:,} of the links)"
            print(f"| {links:,} at {rate:g}/s | {shown} | {m['cpu']:.2f} µs | {m['calls']:.2f} | "
                  f"{m['per_chunk']:.2f} | {m['user']:.1%} | {m['sim_cpu']:.2f} µs | "
                  f"{m['sim_busiest']:.2f} | {m['delivered']:.1%} | {m['failed']} |", flush=True)
        best = min((m["cpu"], name) for name, m in r.items() if name.startswith("minimal"))
        ratios.append((links, r["drennik"]["cpu"] / best[0], best[1],
                       r["drennik"]["cpu"] / r["socat"]["cpu"], r["drennik"]["user"]))
    print("\n| Links | drennik / best minimal (which) | drennik / socat | drennik user-space share |")
    print("|---|---|---|---|")
    for links, to_best, best, to_socat, user in ratios:
        print(f"| {links:,} | {to_best:.2f} ({best}) | {to_socat:.2f} | {user:.1%} |")


# --- Latency -----------------------------------------------------------------

def reader(pattern_, count, queue):
    """Reads the file as it grows; the time each ticket number was read."""
    while not glob.glob(pattern_):
        time.sleep(0.0001)
    path = glob.glob(pattern_)[0]
    seen = {}
    pattern = re.compile(rb"pbx1 (\d{9}) ")
    fd = os.open(path, os.O_RDONLY)
    rest = b""
    while len(seen) < count:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            continue
        at = time.monotonic_ns()
        rest += chunk
        # A ticket may be cut by a record end: the records' CR LF go first.
        for m in pattern.finditer(rest.replace(b"\r\n", b"")):
            seen.setdefault(int(m.group(1)), at)
        rest = rest[-2 * TICKET:]
    queue.put(seen)


def accept(listener, handshake):
    """The collector's connection, after the handshake when it makes one."""
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if handshake:
        got = b""
        while ON_CONNECT not in got:
            got += conn.recv(64)
        conn.sendall(PROCEED)
        while INIT_REQ not in got:
            got += conn.recv(64)
        conn.sendall(INIT_RSP)
    return conn


def pbx_writer(listener, handshake, count, rate, queue):
    conn = accept(listener, handshake)
    sent = {}
    data = b""
    next_at = time.monotonic() + 0.2
    for seq in range(count):
        while time.monotonic() < next_at:
            pass
        t = ticket(1, seq)
        sent[seq] = time.monotonic_ns()
        conn.sendall(t)
        data += t
        next_at += 1.0 / rate
    time.sleep(0.5)
    conn.close()
    queue.put((sent, data))


def latency_leg(args, tmp, kind, count, rate=100):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    q_w, q_r = multiprocessing.Queue(), multiprocessing.Queue()
    w = multiprocessing.Process(target=pbx_writer, args=(listener, kind == "drennik", count, rate, q_w))
    w.start()
    if kind == "drennik":
        c = Collector(os.path.join(tmp, "lat"), args.build, [("127.0.0.1", port)])
        path = os.path.join(c.data, "1_*.vrk")
    else:
        path = os.path.join(tmp, "lat-socat.out")
        open(path, "wb").close()
        c = subprocess.Popen(["socat", "-u", f"TCP:127.0.0.1:{port}", f"OPEN:{path},append"])
    r = multiprocessing.Process(target=reader, args=(path, count, q_r))
    r.start()
    sent, data = q_w.get()
    seen = q_r.get()
    w.join()
    r.join()
    if kind == "drennik":
        c.stop()
        check(b"".join(stripped(p) for p in glob.glob(os.path.join(c.data, "1_*"))), data, kind)
        shutil.rmtree(c.folder)
    else:
        c.wait(10)
        check(stripped(path), data, kind)
    delays = sorted((seen[s] - sent[s]) / 1e3 for s in sent)
    return delays


def latency(args, tmp):
    count = 1200
    print(f"\nLatency at 100 tickets/s, {count} tickets, write to readable in the file\n")
    print("| Receiver | p50 | p99 | max |")
    print("|---|---|---|---|")
    for kind in ("drennik", "socat"):
        d = latency_leg(args, tmp, kind, count)
        print(f"| {kind} | {d[len(d) // 2]:.0f} µs | {d[int(len(d) * 0.99)]:.0f} µs | "
              f"{d[-1]:.0f} µs |", flush=True)


# --- Rotation stall ---------------------------------------------------------

def round_trip(conn):
    """One keep-alive on conn: (its start in ns of the monotonic clock, ms until the answer)."""
    start = time.monotonic_ns()
    conn.sendall(TEST_REQ)
    got = b""
    while TEST_RSP not in got:
        got += conn.recv(64)
    return start, (time.monotonic_ns() - start) / 1e6


def prober(listener, until, queue):
    conn = accept(listener, True)
    trips = []
    while time.monotonic() < until:
        trips.append(round_trip(conn))
        time.sleep(0.005)
    queue.put(trips)


def rotation(args, tmp):
    print("\nRotation: keep-alive round trip on link 1 while every other link's file rotates\n")
    print("| Open files | round trip, median outside rotations | max outside rotations | "
          "max during rotation 1 | max during rotation 2 | files finalised |")
    print("|---|---|---|---|---|---|")
    largest = min(32767, (args.open_files - 100) // 2)
    if largest < 32767 and 0 in args.rotation_links:
        print(f"(the open-file limit of {args.open_files} cannot be raised here: "
              f"{largest:,} links at most)\n")
    for links in (n if n else largest for n in args.rotation_links):
        interval = 45
        # One ticket every 5 s a link: every file is open at each rotation.
        # Out of step: links sending in one burst would queue the prober
        # behind thousands of tickets, at a rotation or not.
        sim = Simulators(tmp, args.build, f"rot{links}", links - 1,
                         ["--spread-addresses", "--spread-phase", "--rate", "0.2", "--ticket-size", str(TICKET),
                          "--threads", "8"])
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        q = multiprocessing.Queue()
        started = time.monotonic()
        until = started + 2 * interval + 8
        p = multiprocessing.Process(target=prober, args=(listener, until, q))
        p.start()
        c = Collector(os.path.join(tmp, f"rot{links}"), args.build,
                      [("127.0.0.1", listener.getsockname()[1])] + sim.endpoints,
                      rotation=interval)
        tracer = trace(args, c, f"-{links}")
        trips = probe_ended(q, p, tracer)
        sim.stop()
        time.sleep(1)
        c.stop()
        finalised = len(c.files("*.dat"))
        # The rotations come at ticks 45 and 90 of the collector.
        base = c.started
        windows = [(base + k * interval - 0.5, base + k * interval + 5) for k in (1, 2)]

        def during(w):
            return [ms for at, ms in trips if w[0] <= at / 1e9 <= w[1]]

        outside = [ms for at, ms in trips
                   if at / 1e9 > base + 35 and not any(w[0] <= at / 1e9 <= w[1] for w in windows)]
        by_link = c.files_of_links()
        for n in range(1, links):
            got = b"".join(stripped(p_) for p_ in by_link.get(n + 1, []))
            check(got, sim.sent(n), f"rotation, link {n + 1} of {links}")
        print(f"| {links:,} | {statistics.median(outside):.2f} ms | {max(outside):.1f} ms"
              f" | {max(during(windows[0])):.1f} ms"
              f" | {max(during(windows[1])):.1f} ms | {finalised:,} |", flush=True)
        shutil.rmtree(c.folder)


# --- Burst on one link --------------------------------------------------------

def trace(args, collector, suffix=""):
    """perf recording the system calls of the collector's event thread (its
    main thread) into args.trace (and suffix), for
    bench/event_thread_stretches.py."""
    if not args.trace:
        return None
    return subprocess.Popen(["perf", "record", "-q", "-e", "raw_syscalls:sys_enter", "-e",
                             "raw_syscalls:sys_exit", "-t", str(collector.proc.pid), "-o",
                             args.trace + suffix], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def probe_ended(queue, prober, tracer):
    """The prober's round trips once it has ended, and the trace (if any)
    stopped."""
    trips = queue.get()
    prober.join()
    if tracer:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(120)
    return trips


def burst(args, tmp):
    """1 GiB sent at once on link 1 while the prober on link 2 times its
    keep-alives: how long another link's answer waits behind the burst."""
    size = 1 << 30
    sent = b"".join(ticket(1, seq) for seq in range(size // TICKET + 1))[:size]
    source = os.path.join(tmp, "burst")
    with open(source, "wb") as f:
        f.write(sent)
    last = sent[-TICKET:]
    # The link closes once the file is sent; each connect sweep after it
    # makes a burst of its own.
    sim = Simulator(tmp, args.build, "burst", ["--count", "1", "--send-file", source])
    # A host of its own: the collector takes one link a host.
    listener = socket.socket()
    listener.bind(("127.0.0.2", 0))
    listener.listen(1)
    interval = 30
    q = multiprocessing.Queue()
    started = time.monotonic()
    until = started + interval * (args.bursts + 1) + 5
    p = multiprocessing.Process(target=prober, args=(listener, until, q))
    p.start()
    c = Collector(os.path.join(tmp, "burst-c"), args.build,
                  [sim.endpoints[0], ("127.0.0.2", listener.getsockname()[1])],
                  connection=interval)
    tracer = trace(args, c)
    bursts = []
    # Each burst follows the last in the working file, left as the collector
    # wrote it (as in the throughput part).
    ended = 0
    for _ in range(args.bursts):
        while not c.files("1_*.vrk") or os.path.getsize(c.files("1_*.vrk")[0]) <= ended:
            time.sleep(0.0005)
        begin = now()
        path = c.files("1_*.vrk")[0]
        wait_whole(path, ended + len(sent), last)
        end = now()
        check(stripped(path, ended), sent, f"burst {len(bursts) + 1}")
        ended = os.path.getsize(path)
        drop_cached(path)
        # The check's own reading of the file is no part of the time outside.
        bursts.append((begin, end, now()))
    trips = probe_ended(q, p, tracer)
    c.stop()
    sim.stop()
    shutil.rmtree(c.folder)

    def during(window):
        return [ms for at, ms in trips if window[0] <= at / 1e9 + ms / 1e3 and at / 1e9 <= window[1]]

    outside = [ms for at, ms in trips if at / 1e9 > c.started + interval + 2 and
               not any(b[0] - 1 <= at / 1e9 <= b[2] + 1 for b in bursts)]
    print(f"\nBurst: {size:,} bytes on link 1, keep-alive round trip on link 2\n")
    print("| Burst | MB/s | round trips during it | median | longest | "
          "longest outside the bursts |")
    print("|---|---|---|---|---|---|")
    for n, window in enumerate(bursts, 1):
        d = during(window)
        print(f"| {n} | {size / (window[1] - window[0]) / 1e6:,.0f} | {len(d)} | "
              f"{statistics.median(d):.2f} ms | {max(d):.1f} ms | {max(outside):.1f} ms |",
              flush=True)


def raise_open_files():
    """The open-file limit of this process and the programs it starts, as high
    as it may go: the collector takes two descriptors a link (its socket and
    its file). The hard limit is raised where this process may
    (CAP_SYS_RESOURCE); the soft limit goes to the hard one in any case.
    Returns the hard limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (70000, 70000))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/linux-release")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--gigabytes", type=float, default=1.0)
    parser.add_argument("--rotation-links", type=lambda text: [int(n) for n in text.split(",")],
                        default=[1000, 0], help="open files of the rotation part (0: the most "
                        "the open-file limit allows, at most 32,767)")
    parser.add_argument("--many-links", type=lambda text: [int(n) for n in text.split(",")],
                        default=[1000, 9000], help="link counts of the many part")
    parser.add_argument("--many-total-rate", type=float, default=50000,
                        help="tickets/s of all links of the many part together at most (a "
                        "link sends 50/s or less)")
    parser.add_argument("--most-socats", type=int, default=2000,
                        help="socat on at most this many links of the many part (a process "
                        "each); CPU a ticket is measured on those")
    parser.add_argument("--drennik-baseline", metavar="BINARY",
                        help="another drennik binary run as a receiver of its own in the many "
                        "part, for a same-run before and after")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the last link's first ticket and the window")
    parser.add_argument("--bursts", type=int, default=3, help="bursts of the burst part")
    parser.add_argument("--trace", help="perf data file: the burst and rotation parts record "
                        "the system calls of the collector's event thread into it (the "
                        "rotation's with -LINKS added)")
    parser.add_argument("parts", nargs="*", default=["throughput", "many", "latency", "rotation",
                                                      "burst"])
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.open_files = raise_open_files()
    tmp = tempfile.mkdtemp(prefix="drennik-copy-")
    try:
        for part in args.parts:
            {"throughput": throughput, "many": many_links, "latency": latency,
             "rotation": rotation, "burst": burst}[part](args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
