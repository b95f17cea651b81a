#!/usr/bin/env python3
"""Markdown tables from modelopt_bench_normals' JSON output: every time as a ratio to the plain
area-weighted loop on the same mesh, with the targets checked per row. The Assimp target is
checked against the soup layout only: on the indexed mesh Assimp's step does not smooth at all.

usage: normals_table.py RESULTS.json [--readme bench/README.md]
With --readme, the text between the normals-results markers of that file is replaced; otherwise
the tables are printed.
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys

BEGIN = "<!-- normals-results:begin -->"
END = "<!-- normals-results:end -->"

# targets, as ratios measured in one run
MAX_PLAIN_RATIO = 3.0
MIN_ASSIMP_SPEEDUP = 100.0
MAX_HEAP_30 = 1.0
MAX_HEAP_1_SMOOTH = 2.0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def cores():
    """The machine's core count, and how many of them this run was allowed to use."""
    total = os.cpu_count() or 1
    try:
        allowed = len(os.sched_getaffinity(0))  # what nproc prints under taskset
    except AttributeError:
        allowed = total
    if allowed < total:
        return f"{total} cores, this run pinned to {allowed}"
    return f"{total} cores"


def commit():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return head + (" with uncommitted changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        # a repeated benchmark counts by its fastest run (its "min" statistic), a single one by its
        # only run
        if b.get("error_occurred") or (b.get("run_type") == "aggregate" and b.get("aggregate_name") != "min"):
            continue
        parts = b["run_name"].split("/")
        key = {"what": parts[0], "mesh": parts[1]}
        for p in parts[2:]:
            m = re.fullmatch(r"(chunk|angle):(\d+)", p)
            if m:
                key[m.group(1)] = int(m.group(2))
        ms = b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        runs[(key["what"], key["mesh"], key.get("chunk"), key.get("angle"))] = dict(b, ms=ms)
    return data.get("context", {}), runs


def fmt_ms(ms):
    return f"{ms:.3g}" if ms < 100 else f"{ms:.0f}"


def fmt_x(r):
    return "–" if r is None else (f"{r:.2f}" if r < 10 else f"{r:.0f}")


def tables(context, runs):
    meshes = []
    for (_, mesh, _, _) in runs:
        if mesh not in meshes:
            meshes.append(mesh)
    get = lambda what, mesh: runs.get((what, mesh, None, None))
    out = []
    out.append("| mesh | triangles | chunk | angle | Optimize ms | first call ms | × plain | OpenMesh ÷ Optimize "
               "| Assimp soup ÷ Optimize | Assimp indexed ÷ Optimize | extra heap × batch | normals / vertex "
               "| targets missed |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for mesh in meshes:
        plain, om, soup, indexed = (get(w, mesh) for w in ("Plain", "OpenMesh", "AssimpSoup", "AssimpIndexed"))
        for (what, m, chunk, angle), r in sorted(runs.items(), key=lambda kv: (kv[0][2] or 0, kv[0][3] or 0)):
            if what != "Optimize" or m != mesh:
                continue
            ratio = r["ms"] / plain["ms"] if plain else None
            vs_om = om["ms"] / r["ms"] if om else None
            vs_soup = soup["ms"] / r["ms"] if soup else None
            vs_indexed = indexed["ms"] / r["ms"] if indexed else None
            heap = r.get("extra_heap_ratio")
            missed = []
            if ratio is not None and ratio > MAX_PLAIN_RATIO:
                missed.append(f"> {MAX_PLAIN_RATIO:g}× plain")
            if vs_om is not None and vs_om < 1.0:
                missed.append("slower than OpenMesh")
            if vs_soup is not None and vs_soup < MIN_ASSIMP_SPEEDUP:
                missed.append(f"< {MIN_ASSIMP_SPEEDUP:g}× Assimp soup")
            if heap is not None and angle == 30 and heap > MAX_HEAP_30:
                missed.append(f"heap > {MAX_HEAP_30:g}×")
            if heap is not None and angle == 1 and mesh == "smooth" and heap > MAX_HEAP_1_SMOOTH:
                missed.append(f"heap > {MAX_HEAP_1_SMOOTH:g}×")
            first = r.get("first_call_ms")
            out.append(f"| {mesh} | {int(r['triangles']):,} | {chunk} | {angle}° | {fmt_ms(r['ms'])} "
                       f"| {fmt_ms(first) if first is not None else '–'} | {fmt_x(ratio)} "
                       f"| {fmt_x(vs_om)} | {fmt_x(vs_soup)} | {fmt_x(vs_indexed)} "
                       f"| {heap:.2f} | {r.get('normals_per_vertex', 0):.2f} | {', '.join(missed) or 'none'} |")
    out.append("")
    out.append("| mesh | triangles | vertices | plain ms | OpenMesh ms | × plain | Assimp soup ms | × plain "
               "| Assimp indexed ms | × plain |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for mesh in meshes:
        plain, om, soup, indexed = (get(w, mesh) for w in ("Plain", "OpenMesh", "AssimpSoup", "AssimpIndexed"))
        if not plain:
            continue
        cells = [mesh, f"{int(plain['triangles']):,}", f"{int(plain['vertices']):,}", fmt_ms(plain["ms"])]
        for r in (om, soup, indexed):
            cells += [fmt_ms(r["ms"]), fmt_x(r["ms"] / plain["ms"])] if r else ["–", "–"]
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    out.append(f"Machine: {cpu_model()}, {cores()}; every benchmark runs on one thread. "
               f"Commit {commit()}, {context.get('date', '')}.")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--readme")
    args = ap.parse_args()
    context, runs = load(args.results)
    text = tables(context, runs)
    if not args.readme:
        sys.stdout.write(text)
        return
    with open(args.readme) as f:
        readme = f.read()
    if BEGIN not in readme or END not in readme:
        sys.exit(f"{args.readme}: markers {BEGIN} / {END} not found")
    head, rest = readme.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(args.readme, "w") as f:
        f.write(head + BEGIN + "\n" + text + END + tail)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
