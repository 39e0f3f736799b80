# Shared by bench/run and bench/tls (sourced, not run).
#
# Cores: the tunnel gets core 0, then cores 0-3; the backend and the
# generator get the rest, the same cores in every run, so that the direct
# figures and both tunnel figures meet the same generator. BACKEND_CORES
# (default 4) is how many of the rest the backend takes.

ncpu=$(nproc)
if [ "$ncpu" -ge 10 ]; then
  nback=${BACKEND_CORES:-4}
  back="4-$((4 + nback - 1))"
  gen="$((4 + nback))-$((ncpu - 1))"
  gencores=$((ncpu - 4 - nback))
else
  back="0-$((ncpu - 1))"
  gen=$back
  gencores=$ncpu
fi
# Generator processes per figure: OpenSSL serialises the threads of one
# process on its locks, and one event loop is one core at most.
procs=${GEN_PROCS:-$(( gencores < 6 ? gencores : 6 ))}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A free port below the ephemeral range: the connection runs use up tens of
# thousands of ephemeral ports, and one of them could take a port picked
# there before the tunnel binds it.
freeport() {
  python3 -c '
import random, socket
for _ in range(1000):
    p = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    print(p)
    break'
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# spread N TOOL MODE PORT TOTAL SECONDS: N generator processes on the
# generator's cores share TOTAL (connections or threads) and run side by
# side. Prints the sum of their figures and the cores they kept busy on
# average, with the backend's (process bpid) after a slash: "figure g/b".
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
spread() {
  local n=$1 tool=$2 mode=$3 port=$4 total=$5 s=$6 i share gp=() b0 b1
  [ "$n" -gt "$total" ] && n=$total
  rm -f "$tmp"/spread.*
  b0=$(cpu_ticks "$bpid")
  for ((i = 0; i < n; i++)); do
    share=$(( total / n + (i < total % n ? 1 : 0) ))
    taskset -c "$gen" "$tool" "$mode" "$port" "$share" "$s" >"$tmp/spread.$i" &
    gp+=($!)
  done
  local failed=0
  for p in "${gp[@]}"; do wait "$p" || failed=1; done
  [ "$failed" = 0 ] || { echo "a generator process failed ($mode on port $port)" >&2; exit 1; }
  b1=$(cpu_ticks "$bpid")
  cat "$tmp"/spread.* | awk -v s="$s" -v b=$((b1 - b0)) -v hz="$(getconf CLK_TCK)" \
    '{ f += $1; c += $2 } END { printf "%.0f %.1f/%.1f\n", f, c / s, b / hz / s }'
}

# start_ferrulink BINARY CONFIG CORES: starts a tunnel process; sets tpid.
start_ferrulink() {
  taskset -c "$3" "$1" --foreground --mono --config "$2" >"$tmp/tunnel.out" 2>"$tmp/tunnel.err" &
  tpid=$!
  pids+=("$tpid")
  for _ in $(seq 100); do
    if grep -q "Start successfully" "$tmp/tunnel.err" 2>/dev/null; then
      # The listeners start right after that line.
      sleep 0.2
      grep -q "Failed to start tunnel" "$tmp/tunnel.err" || return 0
      break
    fi
    sleep 0.05
  done
  echo "the tunnel did not start:" >&2
  cat "$tmp/tunnel.err" >&2
  exit 1
}
stop_ferrulink() { kill "$tpid"; wait "$tpid" 2>/dev/null || true; }

wait_serving() {  # FILE
  for _ in $(seq 100); do
    grep -q serving "$1" 2>/dev/null && return 0
    sleep 0.05
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f", a - b }'; }
goal() {
  awk -v v="$2" -v g="$3" -v op="$4" 'BEGIN { ok = (op == ">=") ? v >= g : v <= g;
    printf "%-58s %9s %s %-9s %s\n", ARGV[1], v, op, g, ok ? "met" : "NOT MET" }' "$1"
}
machine() {
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
}
