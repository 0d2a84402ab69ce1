#!/usr/bin/env bash
# Idle footprint of the running agent and its start-up time, against a bare
# Qt window measured in the same run on the same display.
#
#   xvfb-run -a -s "-screen 0 1920x1080x24" bench/desktop/idle_footprint.sh BUILD_DIR [SECONDS]
#
# Pelivo runs connected to pelivo-sim on loopback (a token made through the
# sim's admin interface, so no pairing window), polls with no tasks, and its
# window is closed (hidden) once shown. Resident memory (VmRSS) and CPU
# time (utime + stime) are read from /proc every 5 s for SECONDS (300 by
# default). Start-up time is from launch to the main window being mapped on
# the X display. Browsers and the driver are not started by an idle agent,
# so nothing needs excluding.
set -euo pipefail

build=${1:?usage: idle_footprint.sh BUILD_DIR [SECONDS]}
seconds=${2:-300}
pelivo=$build/src/app/pelivo
sim=$build/tools/sim/pelivo-sim
bare=$build/bench/desktop/bare_qt_window
for program in "$pelivo" "$sim" "$bare"; do
    [[ -x $program ]] || { echo "missing $program (build it first)" >&2; exit 2; }
done
command -v xwininfo >/dev/null || { echo "needs xwininfo (x11-utils)" >&2; exit 2; }

work=$(mktemp -d /tmp/pelivo-bench.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

"$sim" --port 0 >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/sim.out" && break; sleep 0.05; done
url=$(sed -n 's/.*listening on //p' "$work/sim.out")
token=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"nickname":"bench"}' \
    "$url/admin/tokens" | sed -n 's/.*"token": *"\([^"]*\)".*/\1/p')
mkdir -p "$work/home"
printf '{\n  "server_url": "%s",\n  "device_token": "%s",\n  "nickname": "bench"\n}' \
    "$url" "$token" >"$work/home/config.json"

now_ms() { date +%s%3N; }
# Milliseconds from launch until a top-level window titled $1, of process
# $3, is mapped.
wait_for_window() {
    local title=$1 started=$2 pid=$3
    for _ in $(seq 2000); do
        if xwininfo -root -tree 2>/dev/null | grep -q "\"$title\""; then
            echo $(($(now_ms) - started))
            return
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "$title ended before showing its window:" >&2
            cat "$work"/*.out >&2
            exit 1
        fi
        sleep 0.005
    done
    echo "window $title never appeared" >&2
    exit 1
}
window_id() { xwininfo -root -tree | awk -v t="\"$1\"" '$0 ~ t {print $1; exit}'; }

started=$(now_ms)
PELIVO_HOME=$work/home "$pelivo" >"$work/pelivo.out" 2>&1 &
pelivo_pid=$!
pids+=($pelivo_pid)
pelivo_ms=$(wait_for_window Pelivo "$started" $pelivo_pid)

started=$(now_ms)
"$bare" >"$work/bare.out" 2>&1 &
bare_pid=$!
pids+=($bare_pid)
bare_ms=$(wait_for_window Bare "$started" $bare_pid)

# Close Pelivo's window as the operator would: it hides, the agent runs on.
if command -v xdotool >/dev/null; then
    xdotool windowclose "$(window_id Pelivo)" || true
else
    python3 - "$(window_id Pelivo)" <<'PY' || true
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
w = ctypes.c_ulong(int(sys.argv[1], 16))
x.XInternAtom.restype = ctypes.c_ulong
wm_protocols = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
wm_delete = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
class Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
e = Event(type=33, send_event=1, display=d, window=w, message_type=wm_protocols, format=32)
e.data[0] = wm_delete
x.XSendEvent(d, w, 0, 0, ctypes.byref(e))
x.XFlush(d)
PY
fi

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

sleep 5  # settle: first round done, windows hidden
p_cpu0=$(cpu_ticks $pelivo_pid); b_cpu0=$(cpu_ticks $bare_pid)
p_max=0; b_max=0; p_sum=0; b_sum=0; n=0
end=$((SECONDS + seconds))
while ((SECONDS < end)); do
    p=$(rss_kb $pelivo_pid); b=$(rss_kb $bare_pid)
    ((p > p_max)) && p_max=$p
    ((b > b_max)) && b_max=$b
    p_sum=$((p_sum + p)); b_sum=$((b_sum + b)); n=$((n + 1))
    sleep 5
done
p_cpu=$(($(cpu_ticks $pelivo_pid) - p_cpu0)); b_cpu=$(($(cpu_ticks $bare_pid) - b_cpu0))
polls=$(curl -sf "$url/admin/requests?action=pending" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')

awk -v pm="$p_max" -v bm="$b_max" -v pa="$((p_sum / n))" -v ba="$((b_sum / n))" \
    -v pc="$p_cpu" -v bc="$b_cpu" -v hz="$hz" -v s="$seconds" -v pms="$pelivo_ms" \
    -v bms="$bare_ms" -v polls="$polls" 'BEGIN {
    printf "idle %d s, %d polling rounds answered\n", s, polls
    printf "%-22s %12s %12s %8s\n", "", "pelivo", "bare Qt", "ratio"
    printf "%-22s %9.1f MB %9.1f MB %8.2f\n", "resident, peak", pm/1024, bm/1024, pm/bm
    printf "%-22s %9.1f MB %9.1f MB %8.2f\n", "resident, mean", pa/1024, ba/1024, pa/ba
    printf "%-22s %10.3f %% %10.3f %%\n", "CPU", 100*pc/hz/s, 100*bc/hz/s
    printf "%-22s %9d ms %9d ms %8.2f\n", "start to window", pms, bms, pms/(bms>0?bms:1)
}'
