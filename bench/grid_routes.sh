#!/usr/bin/env bash
# Exit-grid routes of several zeph builds side by side: one `zeph run` per build, all pinned to the same cores
# (taskset), each request sent to each build in turn (alternating, so all see the same share of a busy machine),
# medians over the rounds. Routes: POST /api/optimize-exits with a trailing range (400 points: 10 take-profit x
# 10 stop-loss x 4 trailing), the same without it (100 points), POST /api/sensitivity with it, and one
# POST /api/run-backtest of the rules alone; rules rsi_14 < 40 / rsi_14 > 60, commission 0.001. Per point-bar =
# wall time / (points x bars).
# Usage: bench/grid_routes.sh CORES ROUNDS DATA.csv name=path/to/zeph ...
#   DATA "synthetic" makes 100,000 hourly bars with an rsi_14 column (seeded) under $TMPDIR.
# Example: bench/grid_routes.sh 7 7 synthetic before=/tmp/base/build/rel/zeph after=build/rel/zeph
set -euo pipefail
cores=$1 rounds=$2 data=$3
shift 3
work=$(mktemp -d)
trap 'for p in ${pids:-}; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

if [ "$data" = synthetic ]; then
  data=$work/bars100k.csv
  python3 - "$data" <<'EOF'
import math, random, sys
random.seed(68)
n, p, closes, rows = 100000, 100.0, [], []
for i in range(n):
    o = p
    c = o * math.exp(random.gauss(0, 0.004))
    rows.append((1500000000 + 3600 * i, o, max(o, c) * (1 + abs(random.gauss(0, 0.002))),
                 min(o, c) * (1 - abs(random.gauss(0, 0.002))), c))
    closes.append(c)
    p = c
rsi, gain, loss = [None] * n, 0.0, 0.0  # Wilder's 14-bar RSI
for i in range(1, n):
    d = closes[i] - closes[i - 1]
    up, dn = max(d, 0.0), max(-d, 0.0)
    if i <= 14:
        gain, loss = gain + up, loss + dn
        if i < 14:
            continue
        gain, loss = gain / 14, loss / 14
    else:
        gain, loss = (gain * 13 + up) / 14, (loss * 13 + dn) / 14
    rsi[i] = 100 - 100 / (1 + gain / loss) if loss > 0 else 100.0
with open(sys.argv[1], "w") as f:
    f.write("timestamp,open,high,low,close,volume,rsi_14\n")
    for (t, o, h, l, c), r in zip(rows, rsi):
        f.write("%d,%.6f,%.6f,%.6f,%.6f,1000.0,%s\n" % (t, o, h, l, c, "" if r is None else "%.6f" % r))
EOF
fi
bars=$(( $(wc -l < "$data") - 1 ))

names=() ports=() pids="" server=()
port=$(( 20000 + RANDOM % 20000 ))
for spec in "$@"; do
  port=$((port + 1))
  mkdir -p "$work/home$port"
  HOME=$work/home$port XDG_DATA_HOME=$work/home$port/data MERVO_MNEMA=off \
    taskset -c "$cores" "${spec#*=}" run --port $port --api-only >/dev/null 2>&1 &
  pids="$pids $!" names+=("${spec%%=*}") ports+=($port) server+=($!)
done
# The server's CPU time (user + system) in clock ticks: on a machine busy with other work, the time a request
# kept its cores, whatever else was scheduled there.
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)
for p in "${ports[@]}"; do
  for _ in $(seq 100); do curl -sf "localhost:$p/api/health" >/dev/null && break; sleep 0.1; done
  curl -sf -X POST -H 'Content-Type: application/json' "localhost:$p/api/load-data" -d "{\"path\":\"$data\"}" >/dev/null
done

rules='"entry_rules":[{"condition":"rsi_14 < 40","direction":1}],"exit_rules":[{"condition":"rsi_14 > 60","direction":1}],"commission":0.001'
ranges='"tp_range":{"start":0.01,"end":0.10,"step":0.01},"sl_range":{"start":0.005,"end":0.05,"step":0.005}'
ts='"ts_range":{"start":0.0,"end":0.03,"step":0.01}'
kinds=(optimize_ts optimize sensitivity_ts run)
declare -A body=([optimize_ts]="{$rules,$ranges,$ts}" [optimize]="{$rules,$ranges}" [sensitivity_ts]="{$rules,$ranges,$ts}"
                 [run]="{$rules}")
declare -A route=([optimize_ts]=optimize-exits [optimize]=optimize-exits [sensitivity_ts]=sensitivity [run]=run-backtest)
declare -A points=([optimize_ts]=400 [optimize]=100 [sensitivity_ts]=400 [run]=1)
declare -A times cpus
for _ in $(seq "$rounds"); do
  for kind in "${kinds[@]}"; do
    for i in "${!names[@]}"; do
      c0=$(cpu "${server[$i]}")
      t=$(curl -sf -o /dev/null -w '%{time_total}' -X POST -H 'Content-Type: application/json' \
        "localhost:${ports[$i]}/api/${route[$kind]}" -d "${body[$kind]}")
      c1=$(cpu "${server[$i]}")
      times[$kind.$i]="${times[$kind.$i]:-} $t"
      cpus[$kind.$i]="${cpus[$kind.$i]:-} $(echo "($c1 - $c0) / $tick" | bc -l)"
    done
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "$bars bars, cores $cores, $rounds alternating rounds; medians of wall time and of the server's CPU time,"
echo "each also per point-bar"
for kind in "${kinds[@]}"; do
  for i in "${!names[@]}"; do
    wall=$(median ${times[$kind.$i]}) used=$(median ${cpus[$kind.$i]})
    per=$(( ${points[$kind]} * bars ))
    printf '%-15s %-10s wall %8.1f ms %6.2f ns | cpu %8.1f ms %6.2f ns  (wall: %s )\n' "$kind" "${names[$i]}" \
      "$(echo "$wall * 1000" | bc -l)" "$(echo "$wall * 1000000000 / $per" | bc -l)" \
      "$(echo "$used * 1000" | bc -l)" "$(echo "$used * 1000000000 / $per" | bc -l)" "${times[$kind.$i]}"
  done
done
