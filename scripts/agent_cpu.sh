#!/usr/bin/env bash
# The agent's CPU time per saved frame, measured as a user would: the agent binary runs on a
# scene in whole-desktop mode at a 1 s interval, pinned to one core; its CPU time over the run
# divided by the frames it saved is set against a bare TurboJPEG encode of a saved frame on the
# same core (the median of nine measurements: one right before the run, seven spread over it and
# one right after it, so that the reference sees the same machine as the agent).
#
# Two figures per run: the whole process, and the agent's own threads. The simulated desktop runs
# inside the agent's process here, and its threads (painting and pacing the capture service's
# frames, the timeline, its queues) are named "sim..."; on a Mac that work is done by the
# system's services. The agent's own CPU is the process's less those threads' (read from
# /proc/<pid>/task/*/stat and comm); a "sim" thread that ended during the run is counted as the
# agent's, which only makes the agent's figure larger.
#
# Scenes:
#   1x     one 5120 x 2880 display, an allowed window playing a video (the README's scene)
#   2x     one 2560 x 1440-point display at 2x (5120 x 2880 pixels), an allowed window playing a
#          video and a refused window beside and partly behind it
#   crowdN the 1x display crowded with N small windows (20 to 120 points a side), alternately of
#          an allowed and a refused application, behind a small allowed window playing a video
# The run is measured after a warm-up (start-up, the first painting of the desktop, the frames the
# agent drops while the geometry settles): from the end of the warm-up to the end of the run, CPU
# time and saved frames both.
#
# Usage: scripts/agent_cpu.sh [build dir=build/test] [seconds=30] [core=2] [warm-up seconds=3]
#                             [scene=1x] [runs=1]
# Prints one line per run and, for several runs, the medians: agent_cpu_per_frame_ms (the whole
# process), own_cpu_per_frame_ms, bare_encode_ms, ratio (whole process / bare, target <= 1.25)
# own_ratio (own threads / bare) and time_redact_ms (the median the agent logged for its saved
# frames). OVEL_THREADS=1 also prints each thread's CPU seconds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/test}"
seconds="${2:-30}"
core="${3:-2}"
warmup="${4:-3}"
scene="${5:-1x}"
runs="${6:-1}"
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

case "$scene" in
  1x)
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
    ;;
  2x)
    cat > "$work/scene.json" <<'JSON'
{
  "displays": [ { "id": 1, "frame": [0, 0, 2560, 1440], "pixels": [5120, 2880] } ],
  "background": [200, 200, 200],
  "apps": [ { "pid": 501, "bundle_id": "com.apple.TextEdit", "name": "TextEdit" },
            { "pid": 503, "bundle_id": "com.example.vault", "name": "Vault" } ],
  "windows": [
    { "id": 101, "pid": 501, "title": "Notes.txt", "frame": [200, 150, 1600, 1000],
      "fill": [30, 160, 60], "changing": true },
    { "id": 102, "pid": 503, "title": "Vault", "frame": [1400, 400, 1000, 800],
      "fill": [230, 40, 200] }
  ]
}
JSON
    ;;
  crowd*)
    # crowdN: N small windows (20 to 120 points a side) on the 1x display, alternately of an
    # allowed and a refused application, behind a small allowed window playing a video; the same
    # layout every run.
    count="${scene#crowd}"
    [[ "$count" =~ ^[0-9]+$ ]] || { echo "crowd needs a window count, as in crowd1000" >&2; exit 2; }
    awk -v n="$count" 'BEGIN {
      srand(26)
      print "{ \"displays\": [ { \"id\": 1, \"frame\": [0, 0, 5120, 2880] } ],"
      print "  \"background\": [200, 200, 200],"
      print "  \"apps\": [ { \"pid\": 501, \"bundle_id\": \"com.apple.TextEdit\", \"name\": \"TextEdit\" },"
      print "            { \"pid\": 503, \"bundle_id\": \"com.example.vault\", \"name\": \"Vault\" } ],"
      print "  \"windows\": ["
      printf "    { \"id\": 1, \"pid\": 501, \"title\": \"Notes.txt\", \"frame\": [40, 40, 400, 300], \"fill\": [30, 160, 60], \"changing\": true }"
      for (i = 0; i < n; i++) {
        allowed = i % 2 == 0
        x = int(rand() * 5180) - 60; y = int(rand() * 2940) - 60
        w = 20 + int(rand() * 101); h = 20 + int(rand() * 101)
        printf ",\n    { \"id\": %d, \"pid\": %d, \"title\": \"%s\", \"frame\": [%d, %d, %d, %d], \"fill\": [%s] }",
               100 + i, allowed ? 501 : 503, allowed ? "Notes " i : "Vault", x, y, w, h,
               allowed ? "30, 160, 60" : "230, 40, 200"
      }
      print "\n  ] }"
    }' > "$work/scene.json"
    ;;
  *) echo "unknown scene $scene (1x, 2x or crowdN)" >&2; exit 2 ;;
esac

ticks="$(getconf CLK_TCK)"
cpu_seconds() {  # utime + stime of a process (its ended threads included), in seconds
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"
}
# "tid name cpu_seconds" for every live thread of a process. The name is read from comm; stat's
# fields are counted from after the name, which may hold spaces.
threads() {
  local task tid
  for task in /proc/"$1"/task/*; do
    tid="${task##*/}"
    { read -r name < "$task/comm" && awk -v t="$ticks" -v tid="$tid" -v name="$name" \
        '{ sub(/^.*\) /, ""); print tid, name, ($12 + $13) / t }' "$task/stat"; } 2>/dev/null || true
  done
}
# CPU seconds of the "sim" threads between two thread listings (threads in both).
sim_seconds() {
  awk 'NR == FNR { if ($2 ~ /^sim/) before[$1] = $3; next }
       ($1 in before) { sum += $3 - before[$1] } END { printf "%.3f\n", sum + 0 }' "$1" "$2"
}

shopt -s nullglob
one_run() {
  local out="$work/out.$1"
  mkdir -p "$out"
  env -i PATH=/usr/bin:/bin HOME="$work" OVEL_OUTPUT_BASE_DIR="$out" \
    OVEL_SIM_SCENARIO="$work/scene.json" OVEL_CAPTURE_STRATEGY=fullscreen \
    OVEL_CAPTURE_INTERVAL_MS=1000 taskset -c "$core" "$agent" >/dev/null 2>"$work/stderr.txt" &
  pid=$!
  saved() { local f=("$out"/Screenshots/RedactedScreenshot_*.jpeg); echo "${#f[@]}"; }
  sleep "$warmup"
  local cpu0 frames0 cpu1 frames1 bares=()
  local first=("$out"/Screenshots/RedactedScreenshot_*.jpeg)
  (( ${#first[@]} > 0 )) && bares+=("$(taskset -c "$core" "$bare" "${first[-1]}" 98 5)")
  threads "$pid" > "$work/threads0"
  cpu0="$(cpu_seconds "$pid")"
  frames0="$(saved)"
  # The bare encode is measured before, during and after the run, on the same core, so both
  # sides see the same machine: a shared machine's speed drifts by a tenth or more within a
  # minute. The agent is idle most of each second, and CPU time is counted per process.
  local step
  step="$(awk -v s="$seconds" 'BEGIN { print s / 7 }')"
  for _ in 1 2 3 4 5 6 7; do
    sleep "$step"
    local now=("$out"/Screenshots/RedactedScreenshot_*.jpeg)
    (( ${#now[@]} > 0 )) && bares+=("$(taskset -c "$core" "$bare" "${now[-1]}" 98 5)")
  done
  threads "$pid" > "$work/threads1"
  cpu1="$(cpu_seconds "$pid")"
  frames1="$(saved)"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""

  local frames=("$out"/Screenshots/RedactedScreenshot_*.jpeg)
  local n=$((frames1 - frames0))
  (( n > 0 )) || { echo "the agent saved no frame" >&2; tail -20 "$work/stderr.txt" >&2; exit 1; }
  local bare_s sim_s redact_ms
  bares+=("$(taskset -c "$core" "$bare" "${frames[-1]}" 98 5)")
  bare_s="$(printf '%s\n' "${bares[@]}" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
  # The median redaction time the agent logged for its saved frames.
  redact_ms="$(grep -o '"time_redact_ms":[0-9]*' "$out/Logs/AppLog_Current.txt" | cut -d: -f2 |
    sort -n | awk '{ v[NR] = $1 } END { print NR ? ((NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) : -1 }')"
  sim_s="$(sim_seconds "$work/threads0" "$work/threads1")"
  if [[ -n "${OVEL_THREADS:-}" ]]; then
    awk 'NR == FNR { before[$1] = $3; next } { printf "  thread %s %s %.3f s\n", $1, $2, $3 - before[$1] }' \
      "$work/threads0" "$work/threads1" >&2
  fi
  awk -v cpu="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" -v sim="$sim_s" \
      -v n="$n" -v bare="$bare_s" -v redact="$redact_ms" 'BEGIN {
    per = cpu / n
    own = (cpu - sim) / n
    printf "frames %d agent_cpu_s %.3f sim_cpu_s %.3f agent_cpu_per_frame_ms %.1f own_cpu_per_frame_ms %.1f bare_encode_ms %.1f ratio %.3f own_ratio %.3f time_redact_ms %s\n",
           n, cpu, sim, per * 1000, own * 1000, bare * 1000, per / bare, own / bare, redact
  }'
  rm -rf "$out"
}

echo "scene $scene, $runs run(s) of ${seconds} s pinned to core $core of $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for ((i = 1; i <= runs; i++)); do one_run "$i"; done | tee "$work/runs"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)" >&2
if (( runs > 1 )); then
  # The median of each figure over the runs (the lines are "key value key value ...").
  line="median"
  read -r -a first < "$work/runs"
  for ((k = 0; k < ${#first[@]}; k += 2)); do
    key="${first[k]}"
    value="$(awk -v c=$((k + 2)) '{ print $c }' "$work/runs" | sort -g |
      awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
    line+=" $key $value"
  done
  echo "$line"
fi
