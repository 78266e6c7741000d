#!/usr/bin/env python3
"""Runs the benchmark: the player (ravlo-bench) against the decode-only baseline on recordings of its
own, every figure several times; prints one table (median and range), writes it as JSON and draws the
frame intervals as a PNG. bench/run builds the programs and calls this."""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FPS = 30
# Picture size and, for each, the longest recording (2160p: 5 s, and only the first GOP length).
SIZES = {"720p": (1280, 720, None), "1080p": (1920, 1080, None), "2160p": (3840, 2160, 5)}
# A play run that shows fewer than this share of the frames is not a figure (its frames shown are).
MIN_SHOWN = 0.5


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run_json(cmd):
    """Runs one measuring program; its JSON line, or None when it failed (said on stderr)."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        log("  failed (%d): %s\n    %s" % (p.returncode, " ".join(cmd), p.stderr.strip().replace("\n", "\n    ")))
        return None
    return json.loads(p.stdout.strip().splitlines()[-1])


def seek_targets(gop, frames, count):
    """Frames in the middle of GOPs spread over the file, each far from the one before (no seek can be
    shortened by the one before it)."""
    gops = frames // gop
    picks = sorted({round(i * (gops - 1) / max(1, count - 1)) for i in range(count)})
    return [g * gop + gop // 2 for g in picks]


class Recording:
    def __init__(self, out, size, gop, seconds):
        w, h, longest = SIZES[size]
        if longest is not None:
            seconds = min(seconds, longest)
        self.name = "%s g%d" % (size, gop)
        self.seconds = seconds
        self.gop = gop
        self.path = os.path.join(out, "rec", "%s-g%d-%ds.mp4" % (size, gop, seconds))
        subprocess.run([os.path.join(HERE, "make-recording"), self.path, str(w), str(h), str(gop), str(seconds)],
                       check=True)
        self.runs = []  # one dict of raw results per repetition


def one_run(args, rec, run_index, logs):
    """Every measurement of one recording once; the raw results."""
    bench, baseline = args.bench, args.baseline
    r = {"load": os.getloadavg()[0]}
    r["decode"] = run_json([baseline, "decode", rec.path])
    frames = r["decode"]["video_frames"] if r["decode"] else FPS * rec.seconds
    for direction in ("forward", "backward"):
        log_path = os.path.join(logs, "%s-%s.tsv" % (rec.name.replace(" ", "-"), direction))
        if os.path.exists(log_path):
            os.remove(log_path)  # a failed run must not leave the last one's frames for the plot
        cmd = [bench, "play", rec.path, "--log", log_path] + (["--backward"] if direction == "backward" else [])
        r[direction] = run_json(cmd)
    r["decode_backward"] = run_json([baseline, "backward", rec.path])
    targets = seek_targets(rec.gop, frames, args.seeks)
    r["seek"] = run_json([bench, "seek", rec.path] + [str(t) for t in targets])
    r["seek_baseline"] = run_json([baseline, "seek", rec.path] + [str(t) for t in targets])
    r["frames"] = frames
    return r


def get(d, *keys):
    for k in keys:
        if d is None:
            return None
        d = d.get(k) if isinstance(d, dict) else None
    return d


def ratio(a, b):
    return a / b if a is not None and b else None


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# The figures: (key, label, unit, function of one run's raw results).
def figures():
    def seek_ms(r, key):
        s = get(r, "seek", "seeks")
        return med([x[key] for x in s]) if s else None

    def seek_base_ms(r):
        s = get(r, "seek_baseline", "seeks")
        return med([x["wall_ms"] for x in s]) if s else None

    def seek_wrong(r):
        s = get(r, "seek", "seeks")
        return sum(1 for x in s if x["shown"] != x["frame"]) if s else None

    def dropped(r, d):
        p = r.get(d)
        return r["frames"] - p["distinct"] if p else None

    def play(d, key):
        """A figure of play run d, when that run showed enough of the frames to be one."""
        def fn(r):
            p = r.get(d)
            if p is None or p["distinct"] < MIN_SHOWN * r["frames"]:
                return None
            return p.get(key)
        return fn

    def play_ratio(d, key, e, key2):
        return lambda r: ratio(play(d, key)(r), play(e, key2)(r))

    def shown(d):
        return lambda r: get(r, d, "distinct")

    return [
        ("fwd_shown", "forward: frames shown", "", shown("forward")),
        ("fwd_cpu_s", "forward: player CPU", "s", play("forward", "cpu_s")),
        ("base_cpu_s", "forward: baseline decode CPU", "s", lambda r: get(r, "decode", "cpu_s")),
        ("overhead", "forward: player / baseline CPU", "x", lambda r: ratio(play("forward", "cpu_s")(r), get(r, "decode", "cpu_s"))),
        ("fwd_dropped", "forward: frames dropped", "", lambda r: dropped(r, "forward")),
        ("fwd_max_gap_ms", "forward: longest frame gap", "ms", play("forward", "max_gap_ms")),
        ("fwd_rss_mb", "forward: peak RSS", "MB", play("forward", "peak_rss_mb")),
        ("base_rss_mb", "forward: baseline decode peak RSS", "MB", lambda r: get(r, "decode", "peak_rss_mb")),
        ("fwd_faults", "forward: minor page faults in play", "", play("forward", "play_minflt")),
        ("base_faults", "forward: baseline decode minor page faults", "", lambda r: get(r, "decode", "minflt")),
        ("back_shown", "backward: frames shown", "", shown("backward")),
        ("back_cpu_s", "backward: player CPU", "s", play("backward", "cpu_s")),
        ("back_cpu_ratio", "backward / forward CPU", "x", play_ratio("backward", "cpu_s", "forward", "cpu_s")),
        ("base_back_cpu_s", "baseline: backward decode CPU", "s", lambda r: get(r, "decode_backward", "backward_cpu_s")),
        ("base_back_ratio", "baseline: backward / forward CPU", "x",
         lambda r: ratio(get(r, "decode_backward", "backward_cpu_s"), get(r, "decode_backward", "forward_cpu_s"))),
        ("back_dropped", "backward: frames dropped", "", lambda r: dropped(r, "backward")),
        ("back_wrong_order", "backward: out of order", "", play("backward", "out_of_order")),
        ("back_max_gap_ms", "backward: longest frame gap", "ms", play("backward", "max_gap_ms")),
        ("back_rss_mb", "backward: peak RSS", "MB", play("backward", "peak_rss_mb")),
        ("base_back_rss_mb", "baseline: backward decode peak RSS", "MB", lambda r: get(r, "decode_backward", "peak_rss_mb")),
        ("back_faults", "backward: minor page faults in play", "", play("backward", "play_minflt")),
        ("base_back_faults", "baseline: backward decode minor page faults", "",
         lambda r: get(r, "decode_backward", "backward_minflt")),
        ("seek_ms", "exact seek mid-GOP: to SEEK_COMPLETE", "ms", lambda r: seek_ms(r, "complete_ms")),
        ("seek_base_ms", "exact seek: baseline decode", "ms", seek_base_ms),
        ("seek_ratio", "exact seek: player / baseline", "x", lambda r: ratio(seek_ms(r, "complete_ms"), seek_base_ms(r))),
        ("seek_wrong", "exact seek: wrong frame shown", "", seek_wrong),
        ("prepare_ms", "init -> MEDIA_PREPARED", "ms", lambda r: get(r, "forward", "prepare_ms")),
        ("first_frame_ms", "start -> first frame", "ms", lambda r: get(r, "forward", "first_frame_ms")),
        ("base_first_frame_ms", "baseline: open -> first frame", "ms", lambda r: get(r, "decode", "first_frame_ms")),
        ("sync_mean_ms", "A/V sync forward: mean (video - audio)", "ms", play("forward", "sync_mean_ms")),
        ("sync_worst_ms", "A/V sync forward: worst", "ms", play("forward", "sync_worst_ms")),
        ("back_sync_mean_ms", "A/V sync backward: mean (video - audio)", "ms", play("backward", "sync_mean_ms")),
        ("back_sync_worst_ms", "A/V sync backward: worst", "ms", play("backward", "sync_worst_ms")),
    ]


def summarise(rec):
    out = {}
    for key, label, unit, fn in figures():
        values = []
        for r in rec.runs:
            try:
                values.append(fn(r))
            except (KeyError, TypeError):
                values.append(None)
        ok = [v for v in values if v is not None]
        out[key] = {"label": label, "unit": unit, "values": values,
                    "median": statistics.median(ok) if ok else None,
                    "min": min(ok) if ok else None, "max": max(ok) if ok else None}
    return out


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100 or float(v).is_integer():
        return "%.0f" % v
    return "%.2f" % v if abs(v) < 10 else "%.1f" % v


def cell(f):
    if f["median"] is None:
        return "n/a"
    text = fmt(f["median"]) if f["min"] == f["max"] else "%s (%s..%s)" % (fmt(f["median"]), fmt(f["min"]), fmt(f["max"]))
    counted = sum(1 for v in f["values"] if v is not None)
    if counted < len(f["values"]):
        text += " [%d of %d runs]" % (counted, len(f["values"]))
    return text


def table(recs, summaries):
    rows = [(label + (" [%s]" % unit if unit else ""), key) for key, label, unit, _ in figures()]
    width0 = max(len(r[0]) for r in rows)
    cells = {rec.name: {key: cell(summaries[rec.name][key]) for _, key in rows} for rec in recs}
    widths = [max(len(rec.name), max(len(cells[rec.name][k]) for _, k in rows)) for rec in recs]
    lines = ["  ".join([" " * width0] + [rec.name.rjust(w) for rec, w in zip(recs, widths)])]
    for label, key in rows:
        lines.append("  ".join([label.ljust(width0)] + [cells[rec.name][key].rjust(w) for rec, w in zip(recs, widths)]))
    return "\n".join(lines)


def plot(recs, logs, png):
    """Interval between consecutive presented frames against the position in the file, forward and
    backward, one panel per recording (the last run's)."""
    cols = 2 if len(recs) > 1 else 1
    rows = (len(recs) + cols - 1) // cols
    gp = ["set terminal pngcairo size %d,%d font ',10'" % (700 * cols, 420 * rows),
          "set output '%s'" % png,
          "set multiplot layout %d,%d title 'Interval between consecutive presented frames (real time, 30 fps: 33.3 ms)'"
          % (rows, cols),
          "set xlabel 'position in the file [s]'", "set ylabel 'interval [ms]'", "set grid",
          "set key bottom right", "set yrange [0:*]", "set datafile missing 'nan'"]
    for rec in recs:
        base = os.path.join(logs, rec.name.replace(" ", "-"))
        series = []
        for d, colour in (("forward", "#1f77b4"), ("backward", "#d62728")):
            path = "%s-%s.tsv" % (base, d)
            if os.path.exists(path):
                series.append("'%s' using 2:3 with linespoints pt 7 ps 0.4 lc rgb '%s' title '%s'" % (path, colour, d))
        if not series:
            continue
        gp.append("set title '%s'" % rec.name)
        gp.append("plot " + ", ".join(series) + ", 1000.0/%d with lines dt 2 lc rgb 'gray' title 'frame period'" % FPS)
    gp.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(gp) + "\n", text=True, check=True)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout.strip()
    return {"cpu": model, "cores": os.cpu_count(), "kernel": platform.release(), "commit": commit,
            "date": datetime.datetime.now().isoformat(timespec="seconds")}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", required=True, help="folder of ravlo-bench and ravlo-decode-baseline")
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("--runs", type=int, default=5, help="repetitions of every figure (default 5)")
    ap.add_argument("--sizes", default="720p,1080p,2160p")
    ap.add_argument("--gops", default="15,30")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--seeks", type=int, default=5, help="exact seeks per run (default 5)")
    args = ap.parse_args()
    args.bench = os.path.join(args.bin, "ravlo-bench")
    args.baseline = os.path.join(args.bin, "ravlo-decode-baseline")
    logs = os.path.join(args.out, "logs")
    os.makedirs(logs, exist_ok=True)

    recs = []
    for size in args.sizes.split(","):
        if size not in SIZES:
            sys.exit("bench: unknown size %s (known: %s)" % (size, ", ".join(SIZES)))
        gops = args.gops.split(",")
        for gop in gops if SIZES[size][2] is None else gops[:1]:
            log("recording %s, sync sample every %s frames" % (size, gop))
            recs.append(Recording(args.out, size, int(gop), args.seconds))

    # Repetitions round-robin over the recordings, so that a change of machine load touches them all.
    for i in range(args.runs):
        for rec in recs:
            log("run %d/%d: %s" % (i + 1, args.runs, rec.name))
            rec.runs.append(one_run(args, rec, i, logs))

    summaries = {rec.name: summarise(rec) for rec in recs}
    info = machine()
    loads = [r["load"] for rec in recs for r in rec.runs]
    info["load_average"] = {"min": min(loads), "max": max(loads)}
    text = table(recs, summaries)
    header = ("libravlo benchmark %s, commit %s, %s (%d cores), load average %.1f..%.1f, %d runs; "
              "median (min..max)" % (info["date"], info["commit"], info["cpu"], info["cores"],
                                     info["load_average"]["min"], info["load_average"]["max"], args.runs))
    print(header)
    print(text)
    result = {"machine": info, "runs": args.runs, "seconds": args.seconds,
              "recordings": {rec.name: {"file": os.path.relpath(rec.path, ROOT), "figures": summaries[rec.name],
                                        "raw": rec.runs} for rec in recs}}
    json_path = os.path.join(args.out, "results.json")
    with open(json_path, "w") as f:
        json.dump(result, f, indent=1)
    with open(os.path.join(args.out, "results.txt"), "w") as f:
        f.write(header + "\n" + text + "\n")
    png = os.path.join(args.out, "intervals.png")
    plot(recs, logs, png)
    log("wrote %s, %s and %s" % (json_path, os.path.join(args.out, "results.txt"), png))


if __name__ == "__main__":
    main()
