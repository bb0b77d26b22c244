#!/usr/bin/env bash
# The agent's CPU time per saved frame, measured as a user would: the agent binary runs on a
# scene with one 5120 x 2880 display and an allowed window playing a video, in whole-desktop mode
# at a 1 s interval, pinned to one core; its CPU time over the run (from /proc) divided by the
# frames it saved is set against a bare TurboJPEG encode of one saved frame on the same core.
# The run is measured after a warm-up (start-up, the first painting of the desktop, the frames the
# agent drops while the geometry settles): from the end of the warm-up to the end of the run, CPU
# time and saved frames both.
#
# Usage: scripts/agent_cpu.sh [build dir=build/test] [seconds=30] [core=2] [warm-up seconds=3]
# Prints agent_cpu_per_frame_ms, bare_encode_ms and ratio (target <= 1.25).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
seconds="${2:-30}"
core="${3:-2}"
warmup="${4:-3}"
agent="$build/src/app/ovel-agent"
bare="$build/bench/capture/bare_encode"
[[ -x "$agent" && -x "$bare" ]] || { echo "build $build first (ovel-agent, bare_encode)" >&2; exit 1; }

work="$(mktemp -d /tmp/ovel-agent-cpu.XXXXXX)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  [[ -n "${OVEL_KEEP:-}" ]] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/scene.json" <<'JSON'
{
  "displays": [ { "id": 1, "frame": [0, 0, 5120, 2880] } ],
  "background": [200, 200, 200],
  "apps": [ { "pid": 501, "bundle_id": "com.apple.TextEdit", "name": "TextEdit" } ],
  "windows": [
    { "id": 101, "pid": 501, "title": "Notes.txt", "frame": [400, 300, 3200, 2000],
      "fill": [30, 160, 60], "changing": true }
  ]
}
JSON
mkdir -p "$work/out"

ticks="$(getconf CLK_TCK)"
cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$1/stat"
}

env -i PATH=/usr/bin:/bin HOME="$work" OVEL_OUTPUT_BASE_DIR="$work/out" \
  OVEL_SIM_SCENARIO="$work/scene.json" OVEL_CAPTURE_STRATEGY=fullscreen \
  OVEL_CAPTURE_INTERVAL_MS=1000 taskset -c "$core" "$agent" >/dev/null 2>"$work/stderr.txt" &
pid=$!
shopt -s nullglob
saved() { local f=("$work"/out/Screenshots/RedactedScreenshot_*.jpeg); echo "${#f[@]}"; }
sleep "$warmup"
cpu0="$(cpu_seconds "$pid")"
frames0="$(saved)"
sleep "$seconds"
cpu1="$(cpu_seconds "$pid")"
frames1="$(saved)"
kill -TERM "$pid"
wait "$pid" || true
pid=""

frames=("$work"/out/Screenshots/RedactedScreenshot_*.jpeg)
n=$((frames1 - frames0))
(( n > 0 )) || { echo "the agent saved no frame" >&2; tail -20 "$work/stderr.txt" >&2; exit 1; }
bare_s="$(taskset -c "$core" "$bare" "${frames[-1]}" 98 9)"

awk -v cpu="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" -v n="$n" -v bare="$bare_s" 'BEGIN {
  per = cpu / n
  printf "frames %d agent_cpu_s %.3f agent_cpu_per_frame_ms %.1f bare_encode_ms %.1f ratio %.3f\n",
         n, cpu, per * 1000, bare * 1000, per / bare
}'
