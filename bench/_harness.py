"""Shared by the benchmarks: thread settings, interleaved timing and the result rows.

Each bench_*.py checks that Veskarim and its reference compute the same thing,
then times both in interleaved rounds (so a change in the machine's load hits
both alike) and reports min and median. Thread counts come from the
environment, as both sides read them: OPENBLAS_NUM_THREADS sizes NumPy's
OpenBLAS pool and Veskarim's compute pool alike. `python bench/run.py` runs
every benchmark with one thread each and with all threads each and prints one
table; a bench run on its own prints its rows for the current setting.
"""
import json
import os
import statistics
import sys
import time

JSON_ENV = "VESKARIM_BENCH_JSON"


def threads():
    """Threads per side in this run (OPENBLAS_NUM_THREADS, else all processors)."""
    v = os.environ.get("OPENBLAS_NUM_THREADS") or os.environ.get("OMP_NUM_THREADS")
    return int(v) if v else len(os.sched_getaffinity(0))


def numpy_threads():
    """Threads NumPy's BLAS actually uses (threadpoolctl), or None when unknown."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return None
    for lib in threadpool_info():
        if lib.get("internal_api") == "openblas" and "numpy" in lib.get("filepath", "") + lib.get("prefix", ""):
            return lib["num_threads"]
    for lib in threadpool_info():
        if lib.get("user_api") == "blas":
            return lib["num_threads"]
    return None


def one_thread_clock():
    """time.thread_time when each side runs on the calling thread alone (one thread
    per side), so other processes on a shared machine do not count against either;
    wall time otherwise (the sides' own threads work too)."""
    return time.thread_time if threads() == 1 else time.perf_counter


def settle_time():
    """Seconds to leave before each timed call when each side has more than one
    thread: after a product an OpenBLAS pool's workers spin for tens of
    milliseconds (NumPy's kept seven processors busy for some 80 ms), and a call
    timed meanwhile shares the processors with them. One thread leaves none."""
    return 0.2 if threads() > 1 else 0.0


def interleaved(fns, repeats=7, warmup=1, clock=time.perf_counter, settle=0.0):
    """Runs every callable of `fns` (name -> fn) once per round, `repeats` rounds
    after `warmup` untimed ones; returns name -> (min, median) seconds. `clock`
    may be time.thread_time where both sides run in the calling thread alone: on a
    shared machine it leaves out the time other processes held the processor.
    `settle` seconds pass before each call (settle_time())."""
    times = {name: [] for name in fns}
    for r in range(warmup + repeats):
        for name, fn in fns.items():
            if settle:
                time.sleep(settle)
            t0 = clock()
            fn()
            dt = clock() - t0
            if r >= warmup:
                times[name].append(dt)
    return {name: (min(ts), statistics.median(ts)) for name, ts in times.items()}


def check_close(name, ours, ref, rtol=1e-9, atol=1e-12):
    import numpy as np
    ours, ref = np.asarray(ours, dtype=float), np.asarray(ref, dtype=float)
    if ours.shape != ref.shape or not np.allclose(ours, ref, rtol=rtol, atol=atol):
        diff = np.max(np.abs(ours - ref)) if ours.shape == ref.shape else f"shapes {ours.shape} {ref.shape}"
        raise SystemExit(f"{name}: Veskarim and the reference differ ({diff}); not timing")


def row(bench, case, ours, ref, reference, aim=None, unit="s", higher_is_better=False, thread_count=None, note=""):
    """One result: `ours` and `ref` are (min, median) pairs; the ratio is the
    reference's time over ours (or our rate over the reference's)."""
    if higher_is_better:
        ratio = (ours[0] / ref[0], ours[1] / ref[1])
    else:
        ratio = (ref[0] / ours[0], ref[1] / ours[1])
    r = {"bench": bench, "case": case, "threads": threads() if thread_count is None else thread_count,
         "reference": reference, "ours": list(ours), "ref": list(ref), "unit": unit, "ratio": list(ratio),
         "aim": aim, "note": note}
    if os.environ.get(JSON_ENV):
        print(json.dumps(r), flush=True)
    else:
        print(format_row(r), flush=True)
    return r


def fmt_value(v, unit):
    if unit == "s":
        if v >= 1:
            return f"{v:.3f} s"
        if v >= 1e-3:
            return f"{v * 1e3:.2f} ms"
        return f"{v * 1e6:.1f} us"
    return f"{v:,.0f} {unit}"


def format_row(r):
    o, f, ratio = r["ours"], r["ref"], r["ratio"]
    aim = f" (aim {r['aim']}x)" if r["aim"] else ""
    return (f"{r['bench']:<18} {r['case']:<34} {str(r['threads']):>3}  ours {fmt_value(o[0], r['unit'])} / "
            f"{fmt_value(o[1], r['unit'])}  {r['reference']} {fmt_value(f[0], r['unit'])} / "
            f"{fmt_value(f[1], r['unit'])}  ratio {ratio[0]:.2f}x / {ratio[1]:.2f}x{aim}"
            + (f"  [{r['note']}]" if r.get("note") else ""))


def quiet():
    """Context that swallows the library's printed progress lines."""
    import contextlib
    import io
    return contextlib.redirect_stdout(io.StringIO())


def main_guard(fn):
    if not os.environ.get(JSON_ENV):
        print(f"threads per side: {threads()} (NumPy's BLAS: {numpy_threads()}); "
              f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} processors", file=sys.stderr)
    fn()
