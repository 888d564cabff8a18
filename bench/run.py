"""Runs every benchmark (bench/bench_*.py) with one thread per side and with all
threads per side, and prints one table with the machine it ran on.

    python bench/run.py [--markdown FILE] [--only NAME ...]

Each benchmark runs in its own interpreter with OPENBLAS_NUM_THREADS and
OMP_NUM_THREADS set, so NumPy's BLAS and Veskarim's compute pool get the same
number of threads. Benchmarks that set their own thread counts (RUN_ONCE in
their source) run once.
"""
import argparse
import datetime
import glob
import json
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _harness import JSON_ENV, fmt_value  # noqa: E402


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            info = f.read()
    except OSError:
        return platform.processor() or "unknown processor"
    model = next((l.split(":", 1)[1].strip() for l in info.splitlines() if l.startswith("model name")), "unknown")
    flags = next((l.split(":", 1)[1].split() for l in info.splitlines() if l.startswith("flags")), [])
    simd = [f for f in ("avx2", "fma", "avx512f") if f in flags]
    return f"{model} ({', '.join(simd) or 'no AVX'})"


def blas_versions():
    """Each side's BLAS: library, version and the core its kernels were picked for."""
    code = ("import numpy, json, threadpoolctl, Veskarim; from Veskarim import _testing as T; "
            "T.matmul(numpy.ones((64, 64)), numpy.ones((64, 64))); "
            "print(json.dumps([(l.get('filepath', ''), l.get('version'), l.get('architecture')) "
            "for l in threadpoolctl.threadpool_info() if l.get('user_api') == 'blas']))")
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60).stdout
        libs = json.loads(out.strip().splitlines()[-1])
    except Exception:  # noqa: BLE001 - the versions are only informative
        return "unknown"
    parts = []
    for path, version, arch in libs:
        who = "NumPy" if "numpy" in path or "scipy_openblas" in path else "Veskarim"
        parts.append(f"{who}: OpenBLAS {version}, core {arch} ({os.path.basename(path)})")
    forced = os.environ.get("OPENBLAS_CORETYPE")
    return "; ".join(parts) + (f" (OPENBLAS_CORETYPE={forced})" if forced else "")


def simd_level():
    """The instruction-set level Veskarim's kernels run at, and what the processor supports."""
    code = ("import json, Veskarim; from Veskarim import _testing as T; "
            "print(json.dumps([T.simd_level(), T.simd_supported()]))")
    try:
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        level, supported = json.loads(r.stdout.strip().splitlines()[-1])
    except Exception:  # noqa: BLE001 - only informative
        return "SIMD level unknown"
    forced = os.environ.get("VESKARIM_SIMD")
    how = f"forced by VESKARIM_SIMD={forced}" if forced and level != supported else "the processor's best"
    return f"Veskarim SIMD level {level} ({how}; the processor supports {supported})"


def run_bench(path, n_threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(n_threads), OMP_NUM_THREADS=str(n_threads))
    env[JSON_ENV] = "1"
    r = subprocess.run([sys.executable, path], capture_output=True, text=True, env=env, cwd=HERE)
    rows = []
    for line in r.stdout.splitlines():
        if line.startswith("{"):
            rows.append(json.loads(line))
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        raise SystemExit(f"{os.path.basename(path)} failed with status {r.returncode}")
    return rows


def table(rows):
    head = ["benchmark", "case", "threads", "Veskarim min / median", "reference", "reference min / median",
            "speed-up min / median", "aim"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        o, f, q = r["ours"], r["ref"], r["ratio"]
        aim = f"{r['aim']}x" if r["aim"] else ""
        if r["aim"]:
            aim += " met" if q[1] >= r["aim"] else " not met"
        case = r["case"] + (f" ({r['note']})" if r.get("note") else "")
        lines.append("| " + " | ".join([
            r["bench"], case, str(r["threads"]),
            f"{fmt_value(o[0], r['unit'])} / {fmt_value(o[1], r['unit'])}", r["reference"],
            f"{fmt_value(f[0], r['unit'])} / {fmt_value(f[1], r['unit'])}", f"{q[0]:.2f}x / {q[1]:.2f}x", aim]) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--markdown", help="also write the table and the machine to this file")
    ap.add_argument("--only", nargs="*", help="benchmark names to run (e.g. mlp hnsw)")
    args = ap.parse_args()
    # The benchmarks run from bench/: make the import path independent of it.
    if os.environ.get("PYTHONPATH"):
        os.environ["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in
                                                   os.environ["PYTHONPATH"].split(os.pathsep) if p)
    all_threads = len(os.sched_getaffinity(0))
    load0 = os.getloadavg()
    rows = []
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        name = os.path.basename(path)[len("bench_"):-3]
        if args.only and name not in args.only:
            continue
        with open(path) as f:
            once = "RUN_ONCE = True" in f.read()
        for n in ([all_threads] if once else sorted({1, all_threads})):
            print(f"[=] {name}, {n} thread(s) per side ...", file=sys.stderr, flush=True)
            rows.extend(run_bench(path, n))
    load1 = os.getloadavg()
    machine = (f"{cpu_model()}, {os.cpu_count()} logical processors; Python {platform.python_version()}; "
               f"{simd_level()}; {blas_versions()}; load average {load0[0]:.2f} at the start, {load1[0]:.2f} at the end; "
               f"{datetime.date.today().isoformat()}")
    accuracy = [r for r in rows if r.get("kind") == "accuracy"]
    corrections = [r for r in rows if r.get("kind") == "corrections"]
    rows = [r for r in rows if r.get("kind") not in ("accuracy", "corrections")]
    text = table(rows)
    if accuracy:
        from bench_accuracy import accuracy_table
        text += "\n\nRight answers (bench_accuracy):\n\n" + accuracy_table(accuracy)
    if corrections:
        from bench_corrections import corrections_table
        text += "\n\nLearning from corrections (bench_corrections):\n\n" + corrections_table(corrections)
    print(text)
    print()
    print("Machine: " + machine)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n\nMachine: " + machine + "\n")


if __name__ == "__main__":
    main()
