"""The extension's crossings into host objects stay within their caps.

A crossing is an attribute read, a call or a GIL take the extension makes
through the C-API, counted by tools/crossings/crossings.c (compiled here with
the system C compiler; it points the extension's own C-API slots at its
counters) on the library's own pipeline trained on the flows' fixture; printed
lines count too (they go through the host's sys.stdout). The paths run in one
child interpreter (tools/crossings/crossings.py).
"""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from subproc_env import subprocess_env

# The most crossings each path may make. Lower a cap when a change brings its
# path's count down; never raise one to let a count creep back. Training is not
# seeded, so a count moves a little from run to run (prediction_batch takes one
# of two branches, about 41 or 110 crossings): each cap is the largest count
# seen over several runs plus 10%.
CAPS = {
    "predict_single": 55,  # predict_single("main.cpp - Visual Studio Code")
    "prediction_batch 10": 109,  # prediction_batch on 10 titles
    "advanced 10": 273,  # advanced_prediction_method on 10 titles
    "advanced 48": 306,  # advanced_prediction_method on 48 titles
    "PREDICT frame": 88,  # a signed PREDICT frame over TLS to its reply, both agents' sides
}

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "crossings"
sys.path.insert(0, str(TOOL))
import crossings  # noqa: E402

pytestmark = pytest.mark.skipif(bool(os.environ.get("VESKARIM_SANITIZER")),
                                reason="the counts are the plain build's; a sanitizer build runs the same code")


@pytest.fixture(scope="module")
def counts(tmp_path_factory):
    """{path: counts} from one child interpreter with the counter preloaded."""
    tmp = tmp_path_factory.mktemp("crossings")
    try:
        lib = crossings.compile_counter(tmp)
    except FileNotFoundError as e:
        pytest.skip(str(e))
    except subprocess.CalledProcessError as e:
        pytest.fail(f"the counter did not compile:\n{e.stderr}")
    work = tmp / "work"
    work.mkdir()
    env = subprocess_env({"OPENBLAS_NUM_THREADS": "1"})
    r = subprocess.run([sys.executable, str(TOOL / "crossings.py"), "--json", "--counter", str(lib),
                        "--workdir", str(work)],
                       capture_output=True, text=True, env=env, cwd=work, timeout=300)
    if r.returncode == 2:
        pytest.skip(f"the counter does not work here: {r.stderr.strip()[-300:]}")
    assert r.returncode == 0, r.stderr[-3000:]
    # The counts are one JSON object on a line of its own; an agent's thread may
    # print around it.
    start = r.stdout.rindex('{"predict_single"')
    return json.JSONDecoder().raw_decode(r.stdout, start)[0]


@pytest.mark.parametrize("path", list(CAPS))
def test_each_path_crosses_into_host_objects_at_most_its_cap(counts, path):
    c = counts[path]
    assert c["crossings"] == c["attribute reads"] + c["calls"] + c["GIL takes"]
    assert c["calls"] > 0, "the counter saw none of the path's calls"
    assert c["crossings"] <= CAPS[path], (
        f"{path}: {c['crossings']} crossings (cap {CAPS[path]}): {c['attribute reads']} attribute reads, "
        f"{c['calls']} calls, {c['GIL takes']} GIL takes; by entry point {c['entries']}; attributes read most "
        f"{dict(list(c['names']['attributes'].items())[:12])}, methods called by name {c['names']['methods']}")
