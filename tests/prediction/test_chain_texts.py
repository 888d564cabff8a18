"""The decision chain's ensemble step explains the texts of its own call: two
calls on one trained pipeline, on two threads at once, each with titles of its
own, while the pipeline's `texts` hold a third call's texts. Each explanation
reads only its own call's titles."""
import threading

import numpy as np
import pytest

import Veskarim
from predhelp import FLOWS_TEXTS as TEXTS, flows_manager, needs_training_hook, places  # noqa: F401 (fixtures)
from test_advanced_real import RULES

T = Veskarim._testing
pytestmark = needs_training_hook


class Recorder:
    """An explainer that records, per thread, the texts it was asked about."""

    def __init__(self):
        self.seen = {}
        self.lock = threading.Lock()

    def _get_prediction_details(self, text, mlp, trans, attn, **kw):
        with self.lock:
            self.seen.setdefault(threading.get_ident(), []).append(text)
        return {"final_label": "work", "final_confidence": 0.5}, f"{text} explained"


def ensemble_state(pipe, titles):
    """A decision the chain settles with the weighted ensemble (a disagreement,
    an uncertain vote, no peer asked), over the titles' own ids and rows."""
    ids = np.array([pipe.encode(t, pipe.vocab) for t in titles])
    X = np.asarray(pipe.tfidf.transform(titles).toarray(), dtype=float)
    n = len(pipe.reverse_map)
    rows = np.full((len(titles), n), 1.0 / n)
    return {"results": [{"predicted": "x", "confidence": 0.1, "models_agree": False}], "voted_label": "x",
            "voted_confidence": 0.1, "confidence": 0.1, "disagreement": True, "models_agreement": False,
            "final_probs": rows, "agreement": False, "target_probs": rows.copy(), "trans_probs": rows,
            "input_ids": ids, "mlp_probs": rows, "use_transformer": True, "need_ensemble": True, "X": X,
            "titles": list(titles), "texts": list(titles), "reverse_map": dict(pipe.reverse_map)}


def test_each_calls_ensemble_explains_its_own_titles_on_two_threads(flows_manager, capsys):
    m = flows_manager
    pipe = m.pipeline
    m.advanced_prediction_method(titles=TEXTS, label_map=m.label_map, rules=RULES)  # trains the models
    pipe.peer_assistance_threshold = 0.0
    pipe.show_explainability_details = True
    explainer = pipe.ensemble.explainer = Recorder()
    pipe.texts = ["a third call's title"]
    halves = [TEXTS[0::2][:4], TEXTS[1::2][:4]]
    asked, errors = {}, []
    start = threading.Barrier(2)

    def ask(k):
        try:
            start.wait(10)
            for _ in range(3):
                T.decision_chain(m, pipe, ensemble_state(pipe, halves[k]), False)
            asked[threading.get_ident()] = k
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=ask, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    out = capsys.readouterr().out
    assert not errors, errors
    assert "Using ensemble method for final decision" in out
    assert set(explainer.seen) == set(asked)
    for ident, k in asked.items():
        seen = explainer.seen[ident]
        assert seen and set(seen) <= set(halves[k]), (k, seen)
