#!/bin/bash
# The collector under an open-file limit too low for its links: 150 PBXs of
# pbxsim (one ticket a second each, a loopback address each) and the real
# drennik --debug under `prlimit --nofile=200:200` in a temporary program
# folder, with `drennik --status` once a second (3 s bound). Prints how many
# status requests were answered (from 35 s on: after the first sweep at 30 s
# and its connects), the collector's CPU from 40 s to the end, and, after
# pbxsim and then the collector have ended, the tickets pbxsim sent against
# those found in the data folder.
#
#   bench/open_file_limit_bench.sh [DRENNIK] [PBXSIM] [SECONDS]
set -eu
cd "$(dirname "$0")/.."
bin="${1:-build/linux-release/drennik}"
sim="${2:-build/linux-release/tools/pbxsim}"
secs="${3:-100}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/collector" "$out/rec"
cp "$bin" "$out/collector/drennik"
"$sim" --count 150 --spread-addresses --rate 1 --ports-file "$out/ports" --record "$out/rec" \
  >/dev/null 2>"$out/sim.err" &
sim_pid=$!
while [ ! -f "$out/ports" ]; do sleep 0.1; done
{
  printf '[TCP Service]\nextension=.dat\nfile_interval=30\nconnection_interval=30\n'
  printf 'debug_mode=0\ntimeout_interval=600\n'
  n=1
  while read -r address port; do
    echo "$n=$address:$port"
    n=$((n + 1))
  done <"$out/ports"
} >"$out/collector/drennik.ini"
prlimit --nofile=200:200 "$out/collector/drennik" --debug &
collector=$!
start=$(date +%s.%N)
hz=$(getconf CLK_TCK)
since() { awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }'; }
late_ok=0 late_failed=0 slowest=0
for _ in $(seq 1 "$secs"); do
  t0=$(date +%s%N)
  ok=0
  timeout 3 "$out/collector/drennik" --status >/dev/null 2>&1 && ok=1
  ms=$((($(date +%s%N) - t0) / 1000000))
  if awk -v t="$(since)" 'BEGIN { exit !(t >= 35) }'; then
    [ $ok = 1 ] && late_ok=$((late_ok + 1)) || late_failed=$((late_failed + 1))
    [ $ms -gt $slowest ] && slowest=$ms
  fi
  echo "$(since) $(awk '{ print $14 + $15 }' /proc/$collector/stat)" >>"$out/cpu"
  sleep 1
done
kill -INT $sim_pid
wait $sim_pid || true
sleep 1
kill -TERM $collector
wait $collector || true
echo "status from 35 s on: $late_ok answered, $late_failed not, slowest ${slowest} ms"
awk -v hz="$hz" '{ w[NR] = $1; t[NR] = $2 } END {
  for (i = 1; i <= NR && w[i] < 40; i++) {}
  printf "collector CPU from %.0f s to %.0f s: %.1f %%\n", w[i], w[NR],
    100 * (t[NR] - t[i]) / hz / (w[NR] - w[i]) }' "$out/cpu"
grep -a "leaves no room\|cannot create" "$out/collector/drennik.log" | sort | uniq -c | sort -rn |
  head -n 3 || true
python3 - "$out" <<'PY'
import os, re, sys
out = sys.argv[1]
sent, stored = {}, {}
for name in os.listdir(out + "/rec"):
    m = re.match(r"pbx(\d+)\.sent$", name)
    if m:
        data = open(os.path.join(out, "rec", name), "rb").read()
        sent[int(m.group(1))] = set(re.findall(rb"pbx\d+ (\d{9}) ", data))
data = os.path.join(out, "collector", "data")
for name in os.listdir(data):
    link = int(name.split("_")[0])
    for line in open(os.path.join(data, name), "rb").read().split(b"\r\n"):
        m = re.match(rb"pbx(\d+) (\d{9}) ", line)
        if m:
            assert int(m.group(1)) == link, (name, line)
            stored.setdefault(link, []).append(m.group(2))
missing = sum(len(s - set(stored.get(n, []))) for n, s in sent.items())
repeated = sum(len(v) - len(set(v)) for v in stored.values())
print(f"{sum(1 for s in sent.values() if s)} PBXs sent {sum(len(s) for s in sent.values())} "
      f"tickets; stored {sum(len(v) for v in stored.values())}, missing {missing}, "
      f"repeated {repeated}")
PY
