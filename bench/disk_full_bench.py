#!/usr/bin/env python3
"""The collector on a full disk: N paced links to pbxsim fill a small tmpfs
under data/, the disk stays full for a while, then the collector is killed
(SIGKILL) or stopped (SIGTERM), space is freed, and a second start finalises
what the first left. Prints, per run: the collector's resident memory while
the disk was full, the bytes each PBX sent, the bytes in the final files
(less the CR LF after each record), whether each link's files hold a prefix
of what its PBX sent (in order, none twice), and of the rest how much was
still in the kernel's queues when the collector ended (the collector's
receive queues and the PBX's send queues, from ss): bytes missing beyond
that were read by the collector and lost. Needs root (the tmpfs).

  bench/disk_full_bench.py --links 20 --rate 50 --hold 20 --end kill
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HANDSHAKE = 3 + 5  # the proceed answer and INIT_RSP, recorded as sent


def wait_for(predicate, seconds, what, log=None):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    tail = open(log, errors="replace").read()[-2000:] if log and os.path.exists(log) else ""
    sys.exit("timed out waiting for " + what + "\n" + tail)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def queued(ports):
    """Bytes in the kernel's queues of the connections to `ports`: the
    collector's receive queues and the PBXs' send queues."""
    out = subprocess.run(["ss", "-tnH", "state", "established"], capture_output=True,
                         text=True, check=True).stdout
    total = 0
    for line in out.splitlines():
        fields = line.split()
        recv_q, send_q, local, peer = int(fields[0]), int(fields[1]), fields[2], fields[3]
        if int(peer.rsplit(":", 1)[1]) in ports:
            total += recv_q  # the collector's side
        if int(local.rsplit(":", 1)[1]) in ports:
            total += send_q  # the PBX's side
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drennik", default="build/linux-release/drennik")
    parser.add_argument("--pbxsim", default="build/linux-release/tools/pbxsim")
    parser.add_argument("--links", type=int, default=20)
    parser.add_argument("--rate", type=float, default=50)
    parser.add_argument("--hold", type=float, default=20, help="seconds the disk stays full")
    parser.add_argument("--end", choices=["kill", "term"], default="kill")
    parser.add_argument("--reserve-mb", type=int, default=8)
    parser.add_argument("--disk-mb", type=int, default=64)
    parser.add_argument("--pbx-arg", action="append", default=[],
                        help="a further pbxsim argument (repeatable)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root, to mount a tmpfs under data/")

    work = tempfile.mkdtemp(prefix="drennik-disk-full-")
    program = os.path.join(work, "collector")
    data = os.path.join(program, "data")
    records = os.path.join(work, "pbx")
    os.makedirs(data)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={args.disk_mb}m", "tmpfs", data],
                   check=True)
    sim = collector = None
    try:
        exe = os.path.join(program, "drennik")
        shutil.copy(args.drennik, exe)
        ports_file = os.path.join(work, "ports")
        sim = subprocess.Popen([args.pbxsim, "--count", str(args.links), "--rate",
                                str(args.rate), "--spread-phase", "--spread-addresses", "--record", records,
                                "--ports-file", ports_file] + args.pbx_arg,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(ports_file), 10, "the simulator's ports")
        # Each link a host text of its own, as the start requires.
        pbxs = [line.split() for line in open(ports_file).read().splitlines()]
        ports = [int(port) for _, port in pbxs]
        links = "".join(f"{n}={address}:{port}\n" for n, (address, port) in enumerate(pbxs, 1))
        with open(os.path.join(program, "drennik.ini"), "w") as ini:
            ini.write("[TCP Service]\nconnection_interval=30\nfile_interval=60\n"
                      f"timeout_interval=60\ndisk_reserve_mb={args.reserve_mb}\n" + links)
        log = os.path.join(program, "drennik.log")
        collector = subprocess.Popen([exe, "--debug"])
        has = lambda text: os.path.exists(log) and text in open(log, errors="replace").read()
        wait_for(lambda: has("Connection established"), 70, "the first connection", log)
        time.sleep(2)

        # Fill the disk to a few KiB, beside the reserve.
        stat = os.statvfs(data)
        with open(os.path.join(data, "ballast"), "wb") as ballast:
            ballast.write(b"b" * max(0, stat.f_bavail * stat.f_frsize - 16 * 1024))
        wait_for(lambda: has("is full"), 60, "the full disk's entry", log)
        rss = []
        start = time.time()
        while time.time() - start < args.hold:
            rss.append(rss_kib(collector.pid))
            time.sleep(1)
        in_kernel = queued(set(ports))
        ended = time.time()
        if args.end == "kill":
            collector.send_signal(signal.SIGKILL)
        else:
            collector.send_signal(signal.SIGTERM)
        collector.wait()
        stop_seconds = time.time() - ended
        sim.send_signal(signal.SIGTERM)
        sim.wait()
        os.remove(os.path.join(data, "ballast"))

        # The second start finalises what the first left.
        collector = subprocess.Popen([exe, "--debug"])
        wait_for(lambda: open(log, errors="replace").read().count("attempted to start") == 2, 10,
                 "the second start")
        time.sleep(1)
        collector.send_signal(signal.SIGTERM)
        collector.wait()
        collector = None

        sent_total = stored_total = 0
        in_order = True
        working = [name for name in os.listdir(data) if name.endswith(".vrk")]
        for n in range(1, args.links + 1):
            sent = open(os.path.join(records, f"pbx{n}.sent"), "rb").read()[HANDSHAKE:]
            names = sorted(name for name in os.listdir(data)
                           if re.match(rf"{n}_\d{{14}}\.dat$", name))
            stored = b"".join(open(os.path.join(data, name), "rb").read() for name in names)
            stored = stored.replace(b"\r\n", b"")
            in_order = in_order and sent.startswith(stored)
            sent_total += len(sent)
            stored_total += len(stored)
        missing = sent_total - stored_total
        print(f"{args.links} links at {args.rate:g}/s, disk full {args.hold:g} s, end by "
              f"{'SIGKILL' if args.end == 'kill' else 'SIGTERM'} (stop took "
              f"{stop_seconds:.2f} s)")
        print(f"  RSS while full: {min(rss)} to {max(rss)} KiB")
        if args.end == "kill":
            print(f"  sent {sent_total} bytes, in final files {stored_total}, missing {missing}, "
                  f"of which in the kernel's queues at the kill {in_kernel}: "
                  f"read and lost {missing - in_kernel} (ss counts a segment in flight on both "
                  f"sides, so a little below 0 is 0)")
        else:
            # The stop reads what the kernel holds; what is missing is what a
            # PBX that sends on sent after the bound.
            print(f"  sent {sent_total} bytes, in final files {stored_total}, missing {missing}")
            in_kernel = missing if "--end-of-stream=keep-sending" in args.pbx_arg else 0
        print(f"  every link's files a prefix of what it sent: {in_order}; "
              f"working files left: {len(working)}")
        return 0 if in_order and not working and missing - in_kernel <= 0 else 1
    finally:
        for process in (collector, sim):
            if process and process.poll() is None:
                process.kill()
        subprocess.run(["umount", "-l", data])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
