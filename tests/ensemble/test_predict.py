"""predict_ensemble: the fixed order of its steps, the six methods, the explanation
hand-off, the clipping and renormalisation of the rows and the fallback to the dense
network's rows; construction of the predictor."""
import textwrap

import numpy as np
import pytest

import Veskarim
from ensemblehelp import _shared, dynamic, ens, fresh, lines, pipeline  # noqa: F401
from pipeline_standin import StandInEngine, StandInPipeline

IDS = np.arange(12).reshape(4, 3)


def one_sample(pipeline, t, m):
    pipeline.model2.probs = np.array([t], dtype=float)
    pipeline.model2.attn = np.full((1, 2, 3, 3), 1 / 3)
    pipeline.model3.probs = np.array([m], dtype=float)
    pipeline.texts = ["one"]
    pipeline.show_explainability_details = False


@pytest.mark.parametrize("method,t,m,want", [
    ("equal", (0.6, 0.4), (0.6, 0.4), (0.6, 0.4)),
    ("confidence", (0.7, 0.2, 0.1), (0.4, 0.5, 0.1), (0.575, 0.325, 0.1)),
])
def test_methods_computed_in_place(ens, pipeline, method, t, m, want):
    one_sample(pipeline, t, m)
    rows, breakdown = ens.predict_ensemble(IDS[:1], np.ones((1, 4)), None, method=method)
    np.testing.assert_allclose(rows[0], want, atol=1e-7)
    assert list(breakdown) == ["transformer", "mlp", "ensemble", "method"]
    assert breakdown["ensemble"] is rows and breakdown["method"] == method
    np.testing.assert_array_equal(breakdown["transformer"], pipeline.model2.probs)
    np.testing.assert_array_equal(breakdown["mlp"], pipeline.model3.probs)


def test_dynamic_by_default_and_steps_in_order(ens, pipeline, capsys):
    pipeline.show_explainability_details = False
    pipeline.cache = {"label_bins": {"Low": (0, 1)}}
    pipeline.lstm_engine = StandInEngine([{"prediction": [1.0], "overall": 0.5, "label_confidence": None,
                                           "mc_confidence": [0.9]}])
    y = np.eye(3)[[0, 1, 2, 0]]
    rows, breakdown = ens.predict_ensemble(IDS, np.ones((4, 2)), y)
    out = lines(capsys)
    assert out[0] == "[=] label_bins cache found!"
    assert out[1].startswith("[=] MLP Forward validation score")  # the dense network saw the labels
    assert out[2].startswith("[||] Identifying node ")             # then the registry, then the method
    assert "🔄 Aligning classes: trans=3 mlp=3 lstm=3 → 3" in out
    assert out[-1] == "[-] No agreement established, skipping explainability features."
    qvr_call, fwd = pipeline.model2.calls
    assert qvr_call[1] is IDS and fwd[1] is IDS and fwd[2] == 0.3 and fwd[3] is False
    assert pipeline.model3.calls[0][1] is y
    assert all(b is pipeline.cache["label_bins"] for _, b in pipeline.lstm_engine.calls)
    L, h = ens._get_lstm_probs(IDS, np.ones((4, 2)), label_bins=pipeline.cache["label_bins"])
    want = dynamic(pipeline.model2.probs, pipeline.model3.probs, pipeline.model2.attn, L, h, mean_pc=1.0)
    np.testing.assert_allclose(rows, want / want.sum(1, keepdims=True), rtol=1e-12)
    assert breakdown["method"] == "dynamic"


def test_no_bins_without_cache_entry(ens, pipeline, capsys):
    pipeline.show_explainability_details = False
    ens.predict_ensemble(IDS, np.ones((4, 2)), None, method="equal")
    assert "[=] label_bins cache found!" not in lines(capsys)


@pytest.mark.parametrize("method", ["Dynamic", "1", "", None])
def test_unknown_methods_after_the_models_ran(ens, pipeline, capsys, method):
    with pytest.raises(ValueError, match="^Invalid ensemble method!$"):
        ens.predict_ensemble(IDS, np.ones((4, 2)), None, method=method)
    out = lines(capsys)
    assert out[-1] == f"[=] Unknown method: {method}"
    # the registry admitted the component first (its activation line)
    assert any(line.startswith(("🚀 Node ", "[-] Node ")) and " activ" in line for line in out)
    assert pipeline.model3.calls


def test_negative_entries_are_clipped_before_renormalising(ens, pipeline):
    one_sample(pipeline, (0.9, 0.0, 0.1), (0.5, 0.5, 0.0))  # agreeing models: weights 1.05 and -0.05
    raw = ens._meta_ensemble(pipeline.model2.probs, pipeline.model3.probs, None, None)
    assert raw.min() < 0  # the method itself stays as it is
    rows, _ = ens.predict_ensemble(IDS[:1], np.ones((1, 2)), None, method="meta")
    clipped = np.clip(raw, 0, None)
    np.testing.assert_allclose(rows, clipped / clipped.sum(1, keepdims=True), rtol=1e-12)
    assert rows.min() >= 0


def test_a_row_summing_to_zero_falls_back_to_the_dense_rows(ens, pipeline, capsys):
    one_sample(pipeline, (0.0, 0.0), (0.0, 0.0))
    rows, breakdown = ens.predict_ensemble(IDS[:1], np.ones((1, 2)), None, method="equal")
    assert lines(capsys)[-1] == "[-] Ensemble probs is invalid , using MLP probs as."
    assert rows is breakdown["mlp"] is breakdown["ensemble"] and breakdown["method"] is None
    np.testing.assert_array_equal(rows, pipeline.model3.probs)


def test_calibration_method_blends_with_the_calibrated_weights(ens, pipeline):
    one_sample(pipeline, (0.8, 0.2), (0.3, 0.7))
    pipeline.mlp.probs = pipeline.model3.probs
    rows, _ = ens.predict_ensemble(IDS[:1], np.ones((1, 2)), np.array([[1.0, 0.0]]), method="calibration")
    w = ens.transformer_weight
    assert w == 0.4  # the first weight whose blend picks class 0
    want = w * pipeline.model2.probs + (1 - w) * pipeline.model3.probs
    np.testing.assert_allclose(rows, want / want.sum(1, keepdims=True), rtol=1e-12)


class Refusing:
    def __init__(self):
        self.asked = []

    def _establish_node_connection(self, node):
        self.asked.append(node)
        return False


def test_refused_admission_skips_the_explanations(ens, pipeline, capsys):
    ens.query_node = refusing = Refusing()
    called = []
    ens.explainer = type("X", (), {"_get_prediction_details": lambda *a, **k: called.append(a)})()
    ens.predict_ensemble(IDS, np.ones((4, 2)), None, method="equal")
    assert refusing.asked == ["PredictEnsemble"]
    assert lines(capsys)[-1] == "[-] No agreement established, skipping explainability features."
    assert not called


def test_a_failing_explanation_still_gives_the_prediction(ens, pipeline, capsys):
    class Broken:
        def _get_prediction_details(self, *a, **k):
            raise RuntimeError("no words for it")

    ens.explainer = Broken()
    rows, breakdown = ens.predict_ensemble(IDS, np.ones((4, 2)), None, method="equal")
    out = capsys.readouterr()
    assert "[✅] Agreement established, generating explainability features." in out.out
    assert "=== COMPLETE EXPLAINABILITY PREDICTION ==" in out.out
    assert "[-] Cant get explainability features! : no words for it" in out.out
    assert "RuntimeError: no words for it" in out.err  # its traceback
    assert breakdown["method"] == "equal" and rows.shape == (4, 3)


def test_model_errors_reach_the_caller(ens, pipeline):
    pipeline.model3 = None
    with pytest.raises(AttributeError):
        ens.predict_ensemble(IDS, np.ones((4, 2)), None)


def test_construction_without_a_stored_memory(fresh, pipeline):
    assert fresh.memory == {} and (fresh.transformer_weight, fresh.mlp_weight) == (0.5, 0.5)
    assert (fresh.calibration_history, fresh.error_counts, fresh.pred_counts, fresh.error_decay) == ([], None, None, 0.85)
    assert (fresh.memory_name, fresh.db_path, fresh.self_attn_weights) == ("mem", "activity_log.db", None)
    assert isinstance(fresh.storage, Veskarim.ModelStorage) and isinstance(fresh.query_node, Veskarim.QueryNode)
    assert isinstance(fresh.explainer, Veskarim.ExplainabilityModule) and fresh.pipeline is pipeline
    assert fresh.inference is None


def test_threads_predicting_at_once(ens, pipeline):
    import threading
    pipeline.show_explainability_details = False
    errors, results = [], []

    def work():
        try:
            for m in ("dynamic", "meta", "attention", "equal"):
                results.append(ens.predict_ensemble(IDS, np.ones((4, 2)), None, method=m)[0])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    ts = [threading.Thread(target=work) for _ in range(6)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors and len(results) == 24
    assert all(np.allclose(r.sum(1), 1.0) for r in results)


KERNEL = textwrap.dedent("""
    import numpy as np
    MODE = "ok"
    def optimized_dynamic_weighted_ensemble(t, m, a, l, h, thr, has_lstm, mean_pc):
        if MODE == "raise":
            raise RuntimeError("kernel down")
        return np.full((t.shape[0], t.shape[1]), 0.5)
""")


def test_accelerated_dynamic_kernel_and_its_fallback(run_python, tmp_path):
    import os
    from fake_kernels import FAKE  # every kernel name; this one replaced below
    (tmp_path / "Olbrethis.py").write_text(FAKE + KERNEL)
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = textwrap.dedent("""
        import numpy as np, Olbrethis, Veskarim as V
        from pipeline_standin import StandInPipeline
        e = V.WeightedEnsemblePredictor(StandInPipeline(), None, "mem")
        T = np.array([[0.7, 0.2, 0.1]]); M = np.array([[0.6, 0.3, 0.1]])
        print("kernel", e._dynamic_weighted_ensemble(T, M, np.ones((1, 2, 2)), None).tolist())
        Olbrethis.MODE = "raise"
        print("fallback", e._dynamic_weighted_ensemble(T, M, np.array([[0.2, 0.5, 0.3]]), None).shape)
    """)
    r = run_python(code, path=[tmp_path, tests_dir])
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert "[+] Using Optimized Dynamic weighted ensemble Method." in out
    assert "kernel [[0.5, 0.5, 0.5]]" in out
    assert ("[=] Error in optimized dynamic weighted ensemble: kernel down, using regular dynamic ensemble method."
            in out)
    assert "fallback (1, 3)" in out


def test_first_prediction_of_a_process_with_the_native_registry(run_python, tmp_path):
    # The node the ensemble presents to its registry is made on the first call,
    # which asks a native registry without the GIL (this crashed the process).
    import os
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = textwrap.dedent("""
        import numpy as np, Veskarim as V
        from pipeline_standin import StandInPipeline
        p = StandInPipeline()
        e = V.WeightedEnsemblePredictor(p, None, "mem")
        assert isinstance(e.query_node, V.QueryNode)
        p.model2.probs = np.array([[0.6, 0.4]]); p.model2.attn = np.full((1, 2, 3, 3), 1 / 3)
        p.model3.probs = np.array([[0.6, 0.4]]); p.texts = ["one"]; p.show_explainability_details = False
        rows, _ = e.predict_ensemble(np.arange(3).reshape(1, 3), np.ones((1, 4)), None, method="equal")
        print("rows", rows.round(6).tolist())
    """)
    r = run_python(code, path=[tests_dir], env={"XDG_DATA_HOME": str(tmp_path)})
    assert r.returncode == 0, r.stderr[-3000:]
    assert "rows [[0.6, 0.4]]" in r.stdout.splitlines()
