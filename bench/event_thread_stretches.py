#!/usr/bin/env python3
"""The longest stretches of a thread between two waits of its event loop.

Reads the system calls of one thread, recorded with

    perf record -e raw_syscalls:sys_enter -e raw_syscalls:sys_exit -t TID -o perf.data

and cuts them into stretches from the return of one epoll_wait (or
epoll_pwait) to the entry of the next: the time the event loop did not
wait. Prints the longest, each with the system calls made in it (count and
time inside them, by call).

    bench/event_thread_stretches.py [--top 10] [--data perf.data]
"""

import argparse
import collections
import re
import subprocess

WAITS = {"epoll_wait", "epoll_pwait", "epoll_pwait2"}
LINE = re.compile(r"\s(\d+\.\d+):\s+raw_syscalls:sys_(enter|exit):\s+NR (\d+)")


def syscall_names():
    """Numbers to names, from the system's own table (x86-64)."""
    names = {}
    try:
        out = subprocess.run(["ausyscall", "--dump"], capture_output=True, text=True).stdout
        for line in out.splitlines()[1:]:
            number, name = line.split()
            names[int(number)] = name
    except (OSError, ValueError):
        pass
    # The ones an event loop makes, should ausyscall be missing.
    for number, name in {0: "read", 1: "write", 3: "close", 20: "writev", 44: "sendto",
                         45: "recvfrom", 46: "sendmsg", 47: "recvmsg", 232: "epoll_wait",
                         233: "epoll_ctl", 281: "epoll_pwait", 286: "timerfd_settime",
                         257: "openat", 262: "newfstatat", 217: "getdents64", 4: "stat",
                         5: "fstat", 17: "pread64", 74: "fsync", 82: "rename",
                         316: "renameat2", 87: "unlink", 263: "unlinkat", 277: "sync_file_range",
                         202: "futex", 41: "socket", 42: "connect", 54: "setsockopt",
                         228: "clock_gettime", 441: "epoll_pwait2"}.items():
        names.setdefault(number, name)
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="perf.data")
    parser.add_argument("--top", type=int, default=10)
    args = parser.parse_args()
    names = syscall_names()
    script = subprocess.Popen(["perf", "script", "-i", args.data, "-F", "time,event,trace"],
                              stdout=subprocess.PIPE, text=True)
    stretches = []
    started = None  # the return of the last wait
    calls = collections.defaultdict(lambda: [0, 0.0])
    entered = None
    for line in script.stdout:
        m = LINE.search(" " + line)
        if not m:
            continue
        at, kind, name = float(m.group(1)), m.group(2), names.get(int(m.group(3)), m.group(3))
        if kind == "enter":
            if name in WAITS and started is not None:
                stretches.append((at - started, started, dict(calls)))
                started = None
            entered = (name, at)
            continue
        if name in WAITS:
            started = at
            calls = collections.defaultdict(lambda: [0, 0.0])
        elif started is not None and entered and entered[0] == name:
            calls[name][0] += 1
            calls[name][1] += at - entered[1]
        entered = None
    script.wait()
    stretches.sort(reverse=True)
    print(f"{len(stretches)} stretches between waits; the longest:")
    for length, at, made in stretches[:args.top]:
        inside = ", ".join(f"{name} {count} ({seconds * 1e3:.1f} ms)" for name, (count, seconds)
                           in sorted(made.items(), key=lambda item: -item[1][1]))
        print(f"{length * 1e3:8.2f} ms at {at:.3f}: {inside}")


if __name__ == "__main__":
    main()
