"""Import-time behaviour: status lines, companion probes, globals, and the main guard."""
import os
import textwrap

import pytest

KERNELS = ["optimized_sigmoid", "optimized_sigmoid_deriv", "optimized_tanh_deriv", "optimized_lstm_cell_forward",
           "optimized_project_heads", "optimized_qvr_encoder", "optimized_anisotropy", "optimized_cosine_similarity",
           "optimized_softmax_2d", "optimized_dynamic_weighted_ensemble", "optimized_qkv_weight_grad",
           "optimized_qkv_input_grad", "optimized_lstm_cell_backward"]


def _write_companions(folder, kernels=None, store=None):
    if kernels is not None:
        (folder / "Olbrethis.py").write_text(kernels)
    if store is not None:
        (folder / "kelmvarn.py").write_text(store)


def _kernel_module(names):
    return "".join(f"def {n}(*a):\n    return ('{n}', a)\n" for n in names)


REPORT = textwrap.dedent("""
    import Veskarim as V
    print("OPT", V._OPT_AVAILABLE, "WC", V._WEIGHT_CORE_AVAILABLE, "wc" in dir(V),
          hasattr(V, "optimized_softmax_2d"))
""")

# (case, kernel module text, store module text, expected kernel line parts, expected store line parts, flags)
PROBES = [
    ("both absent", None, None, ["not available", "No module named 'Olbrethis'"],
     ["unavailable due to: ", "No module named 'kelmvarn'"], "OPT False WC False False False"),
    ("both present", _kernel_module(KERNELS), "VERSION = 1\n", ["loaded", "✅"], ["loaded", "✅"],
     "OPT True WC True True True"),
    ("kernel module lacks the last name", _kernel_module(KERNELS[:-1]), None,
     ["not available", "cannot import name 'optimized_lstm_cell_backward'"], ["unavailable due to: "],
     "OPT False WC False False False"),
]


@pytest.mark.parametrize("case,kernels,store,kline,sline,flags", PROBES, ids=[p[0] for p in PROBES])
def test_probe_outcomes(run_python, tmp_path, case, kernels, store, kline, sline, flags):
    _write_companions(tmp_path, kernels, store)
    r = run_python(REPORT, path=[tmp_path])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("[=] ") and all(p in lines[0] for p in kline)
    assert lines[1].startswith("[=] ") and all(p in lines[1] for p in sline)
    if "✅" in kline:
        assert lines[0].endswith("✅")
    assert lines[2] == flags


def test_a_companion_raising_another_error_fails_the_import(run_python, tmp_path):
    _write_companions(tmp_path, kernels="raise RuntimeError('broken companion')\n",
                      store="raise AssertionError('store probe must not run')\n")
    r = run_python("import Veskarim", path=[tmp_path])
    assert r.returncode != 0
    assert "RuntimeError: broken companion" in r.stderr
    assert "store probe must not run" not in r.stderr
    assert r.stdout == ""


def test_import_prints_two_lines_and_starts_nothing(run_python):
    code = textwrap.dedent("""
        import os, threading, numpy, logging, concurrent.futures
        tasks = len(os.listdir('/proc/self/task')); fds = sorted(os.listdir('/proc/self/fd'))
        reads = []
        class Env(type(os.environ)):
            def __getitem__(self, k):
                reads.append(k); return super().__getitem__(k)
        os.environ.__class__ = Env
        import Veskarim
        os.environ.__class__ = type(os.environ).__mro__[1]
        print("threads", len(os.listdir('/proc/self/task')) - tasks, threading.active_count())
        print("fds", sorted(os.listdir('/proc/self/fd')) == fds)
        print("env", reads)
        print("logger", Veskarim.logger.name, Veskarim.logger.level, Veskarim.logger.handlers)
        print("lock", Veskarim._integrated_pipeline_lock.locked())
        print("timeout", Veskarim.FutureTimeoutError is concurrent.futures.TimeoutError)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("[=] ") and "Olbrethis" in lines[0]
    assert lines[1].startswith("[=] ") and "kelmvarn" in lines[1]
    assert lines[2:] == ["threads 0 1", "fds True", "env []", "logger Veskarim 0 []", "lock False", "timeout True"]


def test_second_import_runs_nothing_again(run_python):
    r = run_python("import Veskarim, importlib; import Veskarim as again; print(again is Veskarim)")
    assert r.stdout.count("[=]") == 2 and r.stdout.endswith("True\n")


def test_pipeline_lock_is_not_reentrant():
    import Veskarim as V

    lock = V._integrated_pipeline_lock
    assert lock.acquire()
    try:
        assert lock.locked()
        assert lock.acquire(blocking=False) is False
        assert lock.acquire(timeout=0.01) is False
    finally:
        lock.release()
    assert not lock.locked()


MAIN_CASES = [
    ("scenario returns", "def PermissiveTest():\n    print('scenario ran')\n    return 42\n", 0, "scenario ran", ""),
    ("scenario raises", "def PermissiveTest():\n    raise ValueError('x')\n", 1, "|| Program Crashed...,  Error: x",
     "ValueError: x"),
    ("Ctrl-C: one line, status 130", "def PermissiveTest():\n    print('working')\n    raise KeyboardInterrupt\n", 130,
     "|| Program Interrupted..., stopped at Ctrl-C", ""),
]


@pytest.mark.parametrize("case,scenario,rc,last_line,stderr_tail", MAIN_CASES, ids=[c[0] for c in MAIN_CASES])
def test_main_guard(run_python, tmp_path, case, scenario, rc, last_line, stderr_tail):
    # A stand-in scenario is bound into the package before the guard runs
    # (the real scenario runs in tests/examples/test_main_run.py).
    setup = "import runpy, Veskarim\n" + scenario + "Veskarim.PermissiveTest = PermissiveTest\n"
    setup += "runpy.run_module('Veskarim', run_name='__main__')\n"
    r = run_python(setup)
    assert r.returncode == rc, r.stderr
    assert r.stdout.splitlines()[-1] == last_line
    if stderr_tail:
        assert "Traceback (most recent call last)" in r.stderr
        assert r.stderr.rstrip().endswith(stderr_tail)
    else:
        assert r.stderr == ""
