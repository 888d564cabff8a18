"""The instruction-set level the kernels run at. VESKARIM_SIMD, read at import,
forces a level the processor supports (the kernel tests run again at every such
level below the processor's own, each in a child interpreter); a level it lacks
or a name that is none of baseline, avx2, avx512 is refused with a warning and
the processor's level is used. Kernels whose results promise to be the same on
every level (the graph index's distances) are compared across levels."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from subproc_env import subprocess_env
from Veskarim import _testing as T

LEVELS = ["baseline", "avx2", "avx512"]
SUPPORTED = LEVELS[: LEVELS.index(T.simd_supported()) + 1]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The tests of the kernels that come in per-level variants, against NumPy and
# the reference implementations.
KERNEL_TESTS = [
    "tests/kernels/test_gemm.py::test_product_matches_numpy",
    "tests/kernels/test_hnsw.py::test_graph_and_answers_match_reference_with_ties",
    "tests/kernels/test_hnsw.py::test_cosine_distance",
    "tests/kernels/test_hnsw.py::test_euclidean_distance_keeps_its_summation_order",
    "tests/models/test_transformer.py::test_forward_matches_numpy",
    "tests/models/test_transformer.py::test_inference_pass_equals_the_stage_by_stage_pass",
    "tests/models/test_transformer.py::test_layer_norm_family_matches_numpy_and_finite_differences",
    "tests/models/test_transformer.py::test_softmax_and_attention_kernels",
    "tests/models/test_transformer_blocks.py::test_a_large_pass_answers_as_passes_over_its_parts",
    "tests/models/test_transformer_train.py::test_dynamic_backward_matches_finite_differences",
    "tests/models/test_lstm_engine.py",
    "tests/models/test_mlp.py",
    "tests/spiking/test_snn_layers.py",
]


def level_in_child(value, warnings="error"):
    code = "import Veskarim; from Veskarim import _testing as T; print(T.simd_level())"
    env = subprocess_env({"VESKARIM_SIMD": value})
    return subprocess.run([sys.executable, "-W", warnings, "-c", code], capture_output=True, text=True, env=env,
                          timeout=120)


@pytest.mark.parametrize("level", SUPPORTED)
@pytest.mark.parametrize("spelling", [str.lower, str.upper, lambda s: f"  {s}\n"], ids=["lower", "upper", "spaced"])
def test_a_supported_level_is_used_without_a_word(level, spelling):
    r = level_in_child(spelling(level))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == level


@pytest.mark.parametrize("value,why", [("", None), ("sse9", "is not one of baseline, avx2, avx512"),
                                       ("avx-512", "is not one of baseline, avx2, avx512")]
                         + [(lv, "which this processor lacks") for lv in LEVELS[len(SUPPORTED):]])
def test_unusable_values_fall_back_to_the_processor_level(value, why):
    r = level_in_child(value, warnings="default")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == SUPPORTED[-1]
    if why is None:
        assert "VESKARIM_SIMD" not in r.stderr
    else:
        assert f"RuntimeWarning: VESKARIM_SIMD={value} " in r.stderr and why in r.stderr
        assert f"using {SUPPORTED[-1]}" in r.stderr


@pytest.mark.parametrize("level", SUPPORTED[:-1])
def test_kernel_tests_pass_at_every_lower_level(level):
    # The processor's own level is the rest of the suite.
    env = subprocess_env({"VESKARIM_SIMD": level})
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *KERNEL_TESTS],
                       capture_output=True, text=True, env=env, cwd=ROOT, timeout=900)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]


CROSS = textwrap.dedent("""
    import json, numpy as np, Veskarim as V
    from Veskarim import _testing as T
    rng = np.random.default_rng(3)
    out = {"level": T.simd_level()}
    for metric, dim in (("euclidean", 37), ("cosine", 64), ("euclidean", 128)):
        X = rng.normal(size=(300, dim)).astype(np.float32)
        idx = V.HNSW(dim, M=6, ef_construction=40, metric=metric, seed=5)
        for x in X:
            idx.insert(x)
        out[f"{metric}{dim}"] = [[sorted(s) for s in node] for node in idx.neighbors] + \\
            [[(i, d.hex()) for i, d in idx.search(q, k=7, ef=30)] for q in X[:40] + 0.25]
    print(json.dumps(out))
""")


@pytest.mark.skipif(len(SUPPORTED) < 2, reason="one level on this processor")
def test_graph_index_builds_the_same_graph_and_distances_on_every_level(run_python):
    seen = {}
    for level in SUPPORTED:
        r = run_python(CROSS, env={"VESKARIM_SIMD": level})
        assert r.returncode == 0, r.stderr
        res = json.loads(r.stdout.splitlines()[-1])
        assert res.pop("level") == level
        seen[level] = res
    first = seen[SUPPORTED[0]]
    for level in SUPPORTED[1:]:
        for key in first:
            assert seen[level][key] == first[key], (level, key)
