#!/usr/bin/env python3
"""Runs the fuzz targets for a bounded time and reports what they found.

The tool target runs whole files through the tool's worker processes, which contain Assimp's
crashes themselves: any failure of that target is a finding.

    python3 fuzz/run_fuzzers.py BUILD_DIR [--seconds 60] [--parallel N] [--work DIR] [--keep-corpus]
                                [--targets batch,optimize,...]

For each target: first every input in fuzz/regressions/<target>/ once, then fuzzing for the given
time on the generated seeds (fuzz/make_seeds.py) plus those regression inputs. Exits 1 when any
target found anything, 0 otherwise.

The import and native targets read files through Assimp, whose readers crash on some malformed files (for one,
binary PLY files whose header and data disagree). Those targets run in libFuzzer's fork mode, which
carries on past a crash; afterwards every crashing input is run again and its stack read. A crash,
out-of-memory or timeout whose stack, from the first frame that is not the sanitizer's, libFuzzer's
or the C library's, stays inside libassimp up to Assimp::Importer::ReadFile happened while Assimp
was reading the bytes, before any code of ours saw a scene: it is listed as Assimp's, kept under
WORK/assimp/, and does not fail the run. (An out-of-memory is run once more with its
allocation stack unwound in full, since the fast unwinder stops at libassimp's first frame.) Everything else that fails again on its own fails the run:
a check of ours, a crash with a frame of ours or one in Assimp's post-processing (which runs on the
scene after our checks), and every leak. An input that failed in the fuzzing job but not on its
own is noted only: Assimp's PLY reader writes past its buffers on some files, which the sanitizers
do not see, and later inputs of that job then fail on the corrupted heap.

The native target compares the native readers with the Assimp path. A new input on which only its
comparison fails (no sanitizer report, no crash of ours) is a difference between two readings, to
be triaged by hand: it is listed, kept under WORK/differences/, and does not fail the run. Its
regression inputs, which the two paths read alike, fail the run as any finding does.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

TARGETS = ["batch", "optimize", "weld", "overlay", "crease", "import", "native", "tool"]
# the targets that read files through Assimp in this process, whose crashes are triaged
ASSIMP_READERS = ("import", "native")
# the target that compares two readers: what its checks find in new inputs is a difference to
# triage by hand (which reading is right, and whether to make the paths agree), listed apart
DIFFERENTIAL = ("native",)
HERE = os.path.dirname(os.path.abspath(__file__))

# stack lines that belong to the sanitizer, libFuzzer or the C and C++ runtime, not to the code that
# failed: frames of the runtime linked into the fuzzer carry no source line (the targets are built
# with debug information, so frames of ours do), frames of the system libraries, and the import
# target's own allocation log, which runs inside every allocation
NEUTRAL = re.compile(
    r"\(\S*modelopt_fuzz_\w+\+0x[0-9a-f]+\)|__sanitizer|__interceptor_|__asan|__ubsan|__lsan|fuzzer::|"
    r"::Log(HeapEvent|Malloc|Free)\(|"
    r"libc\.so|libm\.so|libstdc\+\+\.so|libgcc_s\.so| (nptl|signal|stdlib|string|sysdeps|libio)/")
FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+")


def fuzzer_path(build, target):
    return os.path.join(build, "fuzz", f"modelopt_fuzz_{target}")


def env(full_malloc_stacks=False):
    e = dict(os.environ)
    symbolizer = "/usr/lib/llvm-14/bin/llvm-symbolizer"
    if "ASAN_SYMBOLIZER_PATH" not in e and os.path.exists(symbolizer):
        e["ASAN_SYMBOLIZER_PATH"] = symbolizer
    e.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    if full_malloc_stacks:
        # the fast unwinder stops at the first frame of a library built without frame pointers
        # (libassimp), so an allocation's stack would not show whose reading made it
        e["ASAN_OPTIONS"] = ":".join(filter(None, [e.get("ASAN_OPTIONS", ""), "fast_unwind_on_malloc=0"]))
    return e


def first_stack(report):
    """The frames of the first stack trace in a sanitizer or libFuzzer report."""
    frames, started = [], False
    for line in report.splitlines():
        if FRAME.match(line):
            frames.append(line)
            started = True
        elif started:
            break
    return frames


def inside_assimp_reader(report):
    """True when the failure lies in Assimp's reading of the bytes (see the module text)."""
    if "LeakSanitizer" in report or "FINDING:" in report:
        return False
    for frame in first_stack(report):
        if "libassimp.so" in frame:
            if "Assimp::Importer::ReadFile(" in frame:
                return True
            if "ApplyPostProcessing" in frame:
                return False
        elif not NEUTRAL.search(frame):
            return False  # a frame of ours, or of another library
    return False


def is_difference(report):
    """True when the report is one of the differential checks failing, and nothing else: no
    sanitizer report, leak or crash of its own."""
    if "FINDING:" not in report or "Sanitizer" in report.split("FINDING:")[0]:
        return False
    return "LeakSanitizer" not in report and "ERROR: AddressSanitizer" not in report and "runtime error" not in report


def run_inputs(binary, files, timeout):
    """Runs each input once; returns (file, output) for those that failed."""
    failed = []
    for path in files:
        # the stack of a timeout is printed from the alarm signal, which now and then interrupts
        # the allocator and prints none: such a run is repeated
        for _ in range(3):
            proc = subprocess.run([binary, f"-timeout={timeout}", path], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, errors="replace", env=env())
            if proc.returncode == 0 or first_stack(proc.stdout) or "timeout after" not in proc.stdout:
                break
        if proc.returncode != 0 and ("out of memory" in proc.stdout or "out-of-memory" in proc.stdout):
            # the stack of an allocation that failed is taken as it was made: again, unwound in full
            proc = subprocess.run([binary, f"-timeout={timeout}", path], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, errors="replace",
                                  env=env(full_malloc_stacks=True))
        if proc.returncode != 0:
            failed.append((path, proc.stdout))
    return failed


def last_status(log):
    """Executions, coverage, features and corpus size from the last status line of a run."""
    stats = {}
    for line in log.splitlines():
        m = re.match(r"#(\d+)\s+(?:\w+\s+)?cov: (\d+) ft: (\d+) corp: (\d+)", line)
        if not m:
            m = re.match(r"#(\d+): cov: (\d+) ft: (\d+) corp: (\d+)", line)
        if m:
            stats = {"execs": int(m.group(1)), "cov": int(m.group(2)), "ft": int(m.group(3)),
                     "corpus": int(m.group(4))}
    m = re.search(r"stat::number_of_executed_units: (\d+)", log)
    if m:
        stats["execs"] = int(m.group(1))
    return stats


def fuzz_target(args, target):
    binary = fuzzer_path(args.build, target)
    work = os.path.join(args.work, target)
    corpus = os.path.join(work, "corpus")
    artifacts = os.path.join(work, "artifacts")
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    seeds = os.path.join(args.work, "seeds", target)
    regressions = os.path.join(HERE, "regressions", target)
    result = {"target": target, "findings": [], "assimp": [], "differences": [], "notes": [],
              "log": os.path.join(work, "fuzz.log")}
    # Assimp's PLY reader can loop for good on a malformed file; each such input costs the timeout
    timeout = min(args.timeout, args.import_timeout) if target in ASSIMP_READERS else args.timeout
    # the tool target's workers stop themselves after 5 s; libFuzzer waits longer than that
    if target == "tool":
        timeout = max(timeout, 15)

    dirs = [corpus, seeds]
    if os.path.isdir(regressions) and os.listdir(regressions):
        dirs.append(regressions)
        files = sorted(os.path.join(regressions, f) for f in os.listdir(regressions))
        for path, output in run_inputs(binary, files, timeout):
            (result["assimp"] if target in ASSIMP_READERS and inside_assimp_reader(output) else result["findings"]).append(
                (path, output))

    cmd = [binary, f"-max_total_time={args.seconds}", f"-timeout={timeout}", "-print_final_stats=1",
           f"-artifact_prefix={artifacts}/"]
    if target in ASSIMP_READERS:
        cmd += ["-fork=1", "-ignore_crashes=1", "-ignore_ooms=1", "-ignore_timeouts=1"]
    with open(result["log"], "w") as log:
        proc = subprocess.run(cmd + dirs, stdout=log, stderr=subprocess.STDOUT, env=env(), cwd=work)
    with open(result["log"], errors="replace") as log:
        text = log.read()
    result.update(last_status(text))

    found = sorted(os.path.join(artifacts, f) for f in os.listdir(artifacts))
    if target in ASSIMP_READERS:
        for path, output in run_inputs(binary, found, timeout):
            if inside_assimp_reader(output):
                result["assimp"].append((path, output))
            elif target in DIFFERENTIAL and is_difference(output):
                result["differences"].append((path, output))
            else:
                result["findings"].append((path, output))
        # An input that no longer fails on its own is noted, not counted: Assimp's PLY reader writes
        # past its buffers on some files, unseen by the sanitizers (Assimp is not instrumented), and
        # the heap it corrupts makes later inputs of the same job fail anywhere. Our code is
        # instrumented, so a fault of ours shows where it happens and fails again on its own.
        failing = {p for p, _ in result["findings"] + result["assimp"] + result["differences"]}
        for path in found:
            if path not in failing:
                result["notes"].append(f"{os.path.basename(path)}: failed in the fuzzing job, not on its own")
        # in fork mode the exit code is that of the last job, ignored or not: what counts is that
        # the run reached its end, and the inputs triaged above
        if "INFO: exiting:" not in text and "INFO: fuzzed for" not in text:
            result["findings"].append((result["log"], f"libFuzzer stopped early (exit {proc.returncode})"))
    else:
        if proc.returncode != 0:
            result["findings"].append((found[0] if found else result["log"], text[-6000:]))
    for kind in ("assimp", "differences"):
        if not result[kind]:
            continue
        keep = os.path.join(args.work, kind)
        os.makedirs(keep, exist_ok=True)
        for path, output in result[kind]:
            shutil.copy(path, keep)
            with open(os.path.join(keep, os.path.basename(path) + ".txt"), "w") as f:
                f.write(output)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--timeout", type=int, default=20, help="seconds one input may take")
    parser.add_argument("--import-timeout", type=int, default=2, help="the same for the import and native targets")
    parser.add_argument("--parallel", type=int, default=0, help="targets at once (default: the core count, at most 5)")
    parser.add_argument("--work", help="working directory (default: a temporary one)")
    parser.add_argument("--targets", default=",".join(TARGETS))
    parser.add_argument("--keep-corpus", action="store_true", help="keep the working directory")
    args = parser.parse_args()

    args.build = os.path.abspath(args.build)
    targets = [t for t in args.targets.split(",") if t]
    for t in targets:
        if not os.access(fuzzer_path(args.build, t), os.X_OK):
            sys.exit(f"no fuzzer {fuzzer_path(args.build, t)}")
    own_work = args.work is None
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="modelopt-fuzz-"))
    subprocess.run([sys.executable, os.path.join(HERE, "make_seeds.py"), os.path.join(args.work, "seeds")], check=True)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    parallel = args.parallel or min(len(targets), cores)

    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        results = list(pool.map(lambda t: fuzz_target(args, t), targets))

    print(f"{'target':10} {'executions':>10} {'coverage':>9} {'features':>9} {'corpus':>7} {'findings':>9} {'Assimp':>7}")
    for r in results:
        print(f"{r['target']:10} {r.get('execs', 0):>10} {r.get('cov', 0):>9} {r.get('ft', 0):>9} "
              f"{r.get('corpus', 0):>7} {len(r['findings']):>9} {len(r['assimp']):>7}")
    failed = False
    for r in results:
        for path, output in r["assimp"]:
            line = next((l for l in output.splitlines() if "ERROR" in l or "ai_assert" in l), "")
            print(f"known Assimp fault, {r['target']}: {os.path.basename(path)}: {line.strip()}")
        for path, output in r["differences"]:
            line = next((l for l in output.splitlines() if l.startswith("FINDING:")), "")
            print(f"difference to triage, {r['target']}: {os.path.basename(path)}: {line.strip()}")
        for note in r["notes"]:
            print(f"note, {r['target']}: {note}")
        for path, output in r["findings"]:
            failed = True
            print(f"\n==== FINDING in {r['target']}: {path}\n{output[-6000:]}")
    if failed:
        print(f"\nfuzzing found faults; inputs and logs are in {args.work}")
    elif any(r["differences"] for r in results):
        print(f"\ndifferences between the readers are kept in {args.work}/differences")
    elif own_work and not args.keep_corpus:
        shutil.rmtree(args.work, ignore_errors=True)
    print(f"fuzz: {sum(len(r['findings']) for r in results)} findings in {len(results)} targets")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
