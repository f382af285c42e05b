# Shared by the shell benchmarks: the one line per figure that bench/run collects.
# bench_line FIGURE OURS UNIT BASELINE_NAME BASELINE TARGET [NOTE]   (empty BASELINE_NAME/BASELINE/TARGET: none)
bench_line() {
  python3 - "$@" <<'PY'
import json, sys
a = sys.argv[1:] + [""] * (7 - len(sys.argv[1:]))
def num(s):
    try:
        return float(s)
    except ValueError:
        return None
line = {"figure": a[0], "ours": num(a[1]), "unit": a[2], "baselineName": a[3] or None,
        "baseline": num(a[4]) if a[4] else None, "target": a[5] or None}
if a[6]:
    line["note"] = a[6]
print("@bench " + json.dumps(line))
PY
}

# Resident memory of a process in KiB (VmRSS), 0 when it is gone.
rss_kib() { awk '/^VmRSS:/ {print $2; f=1} END {if (!f) print 0}' "/proc/$1/status" 2>/dev/null || echo 0; }

# CPU time (user + system) a process has used, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
