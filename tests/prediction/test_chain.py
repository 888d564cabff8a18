"""The decision chain of advanced_prediction_method over a stand-in pipeline
and agent: which branch refines an uncertain vote (at the threshold's
boundaries), the shared re-vote and its clamp, the blend, the announcements,
the robust branch's return, the second opinion and the finish's choice
between the two opinions; then the whole cascade through the chain."""
import builtins

import numpy as np
import pytest

import Veskarim
from advhelp import FEATURES, LABEL_MAP, RULES, dense_rows, manager, pipe  # noqa: F401
from predhelp import places  # noqa: F401 (fixture)

T = Veskarim._testing
REVERSE = {v: k for k, v in LABEL_MAP.items()}  # 0 break, 1 meeting, 2 work
ROWS = np.array([[0.1, 0.2, 0.7], [0.2, 0.2, 0.6]])
PEER_ROWS = np.array([[0.9, 0.05, 0.05], [0.8, 0.1, 0.1]])
TEXTS = list(FEATURES)


def record(**kw):
    r = {"title": "mail client", "expected": "work", "predicted": "work", "confidence": 0.6, "predicted_idx": 2,
         "models_agree": False, "sec_predicted": None, "sec_confidence": 0.0, "sec_index": None}
    r.update(kw)
    return r


def state(**kw):
    s = {"results": [record(), record(title="code review", confidence=0.55)], "voted_label": "work",
         "voted_confidence": 0.6, "confidence": 0.6, "models_agreement": False, "disagreement": True,
         "final_probs": ROWS.copy(), "agreement": False, "target_probs": ROWS.copy(), "trans_probs": ROWS.copy(),
         "attn_weights": np.full((2, 1, 2, 2), 0.5), "input_ids": np.array([[3, 1], [4, 1]]),
         "mlp_probs": ROWS.copy(), "use_embedded": True, "need_ensemble": True, "use_transformer": True,
         "X": np.zeros((2, 4)), "y": np.array([2, 2]), "rules": RULES, "titles": None, "label_map": LABEL_MAP,
         "reverse_map": dict(REVERSE), "performance_score": 1.0}
    s.update(kw)
    return s


@pytest.fixture
def chain(manager, pipe):
    """Runs the chain from a state; the manager's penalty check is recorded."""
    manager.penalty_calls = []

    def penalised(final_probs, predicted_index):
        manager.penalty_calls.append(int(predicted_index))
        return final_probs

    manager.calibration_penalized_check = penalised

    def run(second=False, **kw):
        return T.decision_chain(manager, pipe, state(**kw), second)
    return run


def branch_taken(pipe, manager, out):
    calls = set(pipe.calls)
    taken = [n for n, hit in [
        (1, "peer_menu" in calls),
        (2, "[||] Iniating local peer output search" in out),
        (3, "hybrid_prediction" in calls),
        (4, "predict_ensemble" in calls),
        (5, bool(manager.penalty_calls)),
        (6, "[⚡] Condition is poorly unviable" in out),
        (7, "[🎯] Using initial Regular final prediction as final decision." in out),
    ] if hit]
    assert len(taken) == 1, taken
    return taken[0]


# pipeline settings, state, branch
BRANCHES = [
    ("uncertain, peers allowed", {"peer_assistance_threshold": 0.35}, {"voted_confidence": 0.3}, 1),
    ("uncertain, peers allowed, interactive", {"peer_assistance_threshold": 0.35, "autonomous": False},
     {"voted_confidence": 0.3}, 1),
    ("peer threshold at 0.3", {"peer_assistance_threshold": 0.3}, {"voted_confidence": 0.3}, 4),
    ("confident, autonomous, attention", {"peer_assistance_threshold": 0.35}, {"voted_confidence": 0.6}, 2),
    ("confident, without attention", {"peer_assistance_threshold": 0.35},
     {"voted_confidence": 0.6, "attn_weights": None}, 3),
    ("confident, interactive", {"peer_assistance_threshold": 0.35, "autonomous": False},
     {"voted_confidence": 0.6}, 3),
    ("at the threshold", {"peer_assistance_threshold": 0.35, "autonomous": False}, {"voted_confidence": 0.45}, 4),
    ("at the threshold, no ensemble need", {"peer_assistance_threshold": 0.35, "autonomous": False},
     {"voted_confidence": 0.45, "need_ensemble": False}, 5),
    ("models agree, attention off", {}, {"voted_confidence": 0.6, "models_agreement": True,
                                         "use_transformer": False}, 5),
    ("no disagreement, poor and split", {"agreement": False}, {"disagreement": False, "voted_confidence": 0.3}, 6),
    ("no disagreement, first record without the flag", {"agreement": False},
     {"disagreement": False, "voted_confidence": 0.3,
      "results": [{"predicted": "work", "confidence": 0.3}]}, 7),
    ("no disagreement, at the threshold", {"agreement": False},
     {"disagreement": False, "voted_confidence": 0.45}, 7),
    ("no disagreement, pipeline agrees", {"agreement": True}, {"disagreement": False, "voted_confidence": 0.3}, 7),
]


@pytest.mark.parametrize("settings,st,branch", [b[1:] for b in BRANCHES], ids=[b[0] for b in BRANCHES])
def test_exactly_one_branch_runs_by_its_condition(chain, manager, pipe, capsys, settings, st, branch):
    for k, v in settings.items():
        setattr(pipe, k, v)
    out_state = chain(**st)
    out = capsys.readouterr().out
    assert branch_taken(pipe, manager, out) == branch
    if branch == 6:
        assert out_state["early"] is not None
    else:
        # Every other branch re-votes and announces.
        assert out_state["final_idx"] is not None
        assert ("[🎯] Final chosen label for input: " in out) != ("[⚠️] Final prediction is " in out)


@pytest.mark.parametrize("input_ids,embedded", [
    (np.random.default_rng(0).random((2, 3, 4)), True),  # sequence rows made from feature rows
    (np.array([[3, 1], [4, 1]]), False),                 # token ids
])
def test_a_request_of_rows_hands_its_sequence_rows_on_as_embedded(chain, pipe, input_ids, embedded):
    # No classifier branch ran (rows alone): the sequence rows are still embedded
    # input, which the hybrid prediction and the ensemble cannot read as token ids.
    pipe.peer_assistance_threshold = 0.35
    chain(voted_confidence=0.6, attn_weights=None, use_embedded=False, input_ids=input_ids)
    assert pipe.hybrid_args["use_embedded"] is embedded and pipe.hybrid_args["input_ids"] is input_ids
    pipe.autonomous = False
    chain(voted_confidence=0.45, use_embedded=False, input_ids=input_ids, sequence_ids=None)
    assert pipe.ensemble_args["embedded"] is embedded and pipe.ensemble_args["input_ids"] is input_ids


def test_each_branch_hands_its_service_the_calls_values(chain, manager, pipe):
    pipe.peer_assistance_threshold = 0.35
    chain(voted_confidence=0.6, agreement=None)
    # The stored peer output is asked with agreement False for an unknown one.
    assert pipe.distribution.requests[0]["agreement"] is False
    assert pipe.distribution.requests[0]["type"] == "DevicePeer"
    pipe.autonomous = False
    chain(voted_confidence=0.45, sequence_ids=None)
    assert pipe.ensemble_args["method"] == "dynamic" and pipe.ensemble_args["embedded"] is True
    np.testing.assert_array_equal(pipe.ensemble_args["input_ids"], [[3, 1], [4, 1]])
    seq = np.ones((2, 2, 2))
    chain(voted_confidence=0.45, sequence_ids=seq)
    assert pipe.ensemble_args["input_ids"] is seq


@pytest.mark.parametrize("classes,expected", [([2, 1, 2], 2), ([1, 2], 1)])
def test_the_penalty_is_charged_to_the_most_frequent_target_class(chain, manager, pipe, classes, expected):
    target = np.eye(3)[classes] * 0.8 + 0.2 / 3
    pipe.use_transformer = False
    chain(voted_confidence=0.3, use_transformer=False, target_probs=target, X=np.zeros((len(classes), 4)))
    assert manager.penalty_calls == [expected]


@pytest.mark.parametrize("confidence,line", [(0.2, "[⚠️] Low confidence detected, but both models don't agree."),
                                             (0.7, "[🎯] Stable confidence established, But both Models")])
def test_hybrid_re_evaluation_says_why(chain, pipe, capsys, confidence, line):
    pipe.peer_assistance_threshold = 0.35
    pipe.autonomous = False
    chain(voted_confidence=0.6, confidence=confidence)
    assert line in capsys.readouterr().out and "hybrid_prediction" in pipe.calls


def test_peers_never_change_the_pipelines_autonomy(chain, pipe):
    pipe.peer_assistance_threshold = 0.35

    def menu(probs, attn, ids, agreement):
        pipe.calls.append("peer_menu")
        pipe.autonomous = False  # a low-trust peer answered a ping
        pipe.external_peer_enabled = True
        return probs

    pipe._handle_distributed_connections = menu
    chain(voted_confidence=0.3)
    assert pipe.calls == ["peer_menu"] and pipe.autonomous is True


# rows re-voted, label map, expected label, confidence, clamp line
REVOTES = [
    ("a known class", ROWS, REVERSE, "work", 0.7, None),
    ("a column past the labels", np.array([[0.1, 0.3, 0.2, 0.4]]), REVERSE, "meeting", 0.3, "[⚠️] Clamping 3 → 1"),
    ("the last known class", np.array([[0.1, 0.2, 0.3, 0.4]]), REVERSE, "work", 0.3, "[⚠️] Clamping 3 → 2"),
    ("a single known class", np.array([[0.2, 0.8]]), {0: "break"}, "break", 0.2, "[⚠️] Clamping 1 → 0"),
    ("a gap in the label map", np.array([[0.1, 0.2, 0.7]]), {0: "break", 1: "meeting", 3: "x", 4: "y"},
     "Unknown", 0.7, None),
]


@pytest.mark.parametrize("rows,reverse,label,confidence,clamp", [r[1:] for r in REVOTES], ids=[r[0] for r in REVOTES])
def test_the_re_vote_names_a_known_class(chain, capsys, rows, reverse, label, confidence, clamp):
    out_state = chain(disagreement=False, voted_confidence=0.6, final_probs=rows, X=np.zeros((len(rows), 4)),
                      reverse_map=reverse)
    out = capsys.readouterr().out
    assert out_state["voted_label"] == label
    assert out_state["voted_confidence"] == pytest.approx(confidence)
    assert (clamp in out) if clamp else ("Clamping" not in out)


# The dense network's performance score is a data measure that often exceeds 1
# (6.33 blended into 0.99 gave a confidence of 3.66): it counts at most as 1.
@pytest.mark.parametrize("top,performance,blended", [(0.9, 1.0, 0.95), (0.8, 1.0, 0.8), (0.9, 0.5, 0.7),
                                                     (0.99, 6.33, 0.995), (0.9, -2.0, 0.45)])
def test_a_high_confidence_is_blended_with_the_pipelines_performance(chain, capsys, top, performance, blended):
    rows = np.array([[top, (1 - top) / 2, (1 - top) / 2]])
    out_state = chain(disagreement=False, final_probs=rows, X=np.zeros((1, 4)), performance_score=performance)
    out = capsys.readouterr().out
    assert out_state["voted_confidence"] == pytest.approx(blended)
    if top > 0.8:
        # The line shows the new value.
        assert f"[⚡] Confidence calibrated to be around: {out_state['voted_confidence']!r}" in out
        assert f"[🎯] Final chosen label for input: break || Confidence: {blended:.1%}" in out
    else:
        assert "calibrated to be around" not in out


def test_an_uncertain_decision_is_announced_as_such(chain, pipe, capsys):
    rows = np.array([[0.35, 0.3, 0.35]])
    out_state = chain(disagreement=False, final_probs=rows, X=np.zeros((1, 4)))
    assert ("[⚠️] Final prediction is break with uncertain confidence: 35.0%. Consider more consistent data for "
            "the model to learn from.") in capsys.readouterr().out
    assert out_state["voted_label"] == "break"


def test_the_robust_branch_returns_the_simple_pass_answer(chain, manager, pipe, capsys):
    pipe.agreement = False
    st = state(disagreement=False, voted_confidence=0.3)
    out_state = T.decision_chain(manager, pipe, st, True)
    out = capsys.readouterr().out
    results, label, conf = out_state["early"]
    assert (label, conf) == ("work", 0.72) and results is st["results"]
    assert "[🎯] Robust prediction result: work with confidence 72.0%" in out
    # No blend, announcement or second opinion after it.
    assert "Final chosen label" not in out and "Second Prediction" not in out
    # Without titles the simple pass gets the call's rules and feature rows.
    call = manager.simple_calls[0]
    assert call["rules"] is RULES and call["X"] is st["X"] and call["X_raw"] is st["X"]
    chain(disagreement=False, voted_confidence=0.3, titles=TEXTS)
    assert manager.simple_calls[1]["X"] is None and manager.simple_calls[1]["rules"] is RULES


def test_a_failed_simple_pass_keeps_the_decision(chain, manager, pipe, capsys):
    pipe.agreement = False
    manager.simple_answer = (None, None)
    out_state = chain(disagreement=False, voted_confidence=0.3)
    assert out_state["early"] is None and out_state["confidence"] is None
    assert (out_state["voted_label"], out_state["voted_confidence"]) == ("work", 0.3)
    assert out_state["final_idx"] is None
    assert "[⚠️] Final prediction is work with uncertain confidence: 30.0%" in capsys.readouterr().out


# anisotropy, models agree, attention probabilities, simple pass
SIGNALS = [
    ("anisotropy below 0.3", 0.29, True, True, True),
    ("anisotropy at 0.3", 0.3, True, True, False),
    ("models split", 0.9, False, True, True),
    # Without the attention classifier the entropy is read over probabilities, not token ids.
    ("no attention classifier", 0.9, True, False, False),
]


@pytest.mark.parametrize("anisotropy,agree,attention,simple", [s[1:] for s in SIGNALS], ids=[s[0] for s in SIGNALS])
def test_the_robust_signals(chain, manager, pipe, anisotropy, agree, attention, simple):
    pipe.agreement = False
    pipe.anisotropy = anisotropy
    flat = np.full((2, 3), 1 / 3)
    out_state = chain(disagreement=False, voted_confidence=0.42, models_agreement=agree, final_probs=flat,
                      trans_probs=flat if attention else None, input_ids=np.array([[700, 900], [800, 650]]))
    assert bool(getattr(manager, "simple_calls", [])) == simple
    assert (out_state["early"] is not None) == simple


def test_the_second_opinion_is_recorded_without_touching_the_records(chain, pipe, capsys):
    pipe.distribution.answer = PEER_ROWS
    st = state(confidence=0.99)
    before = [dict(r) for r in st["results"]]
    out_state = chain(second=True, results=st["results"], confidence=0.99)
    out = capsys.readouterr().out
    assert out_state["sec_label"] == "break"
    # The boost is the halved blend, never above 1.
    assert out_state["sec_confidence"] == pytest.approx((0.9 + 1.0) / 2)
    first = st["results"][0]
    assert (first["sec_predicted"], first["sec_index"]) == ("break", 0)
    assert first["sec_confidence"] == pytest.approx(out_state["sec_confidence"])
    # The sample's own decision stays, although the cascade's confidence is higher.
    assert {k: first[k] for k in ("predicted", "confidence", "predicted_idx")} == {
        k: before[0][k] for k in ("predicted", "confidence", "predicted_idx")}
    assert st["results"][1] == before[1]
    assert "========== Second Prediction Initiative ==========" in out
    assert "[⚡] My Second Prediction: break" in out and "[⚡] Confidence: 95.0%" in out
    # It starts from the decision target, not from the probabilities last voted on.
    np.testing.assert_array_equal(pipe.distribution.requests[-1]["probs"], ROWS)


def test_a_failing_second_opinion_records_the_cascades_decision(chain, pipe, capsys):
    pipe.fail = "peer_request"
    st = state(disagreement=False)
    out_state = chain(second=True, disagreement=False, results=st["results"])
    first = st["results"][0]
    assert "[!] Error initiating second prediction in Advanced prediction method: peer_request failed \n" in \
        capsys.readouterr().out
    assert (first["sec_predicted"], first["sec_confidence"], first["sec_index"]) == (
        out_state["voted_label"], out_state["voted_confidence"], 2)


def test_a_failing_second_opinion_after_a_failed_simple_pass_records_no_index(chain, manager, pipe):
    pipe.fail = "peer_request"
    pipe.agreement = False
    manager.simple_answer = (None, None)
    st = state(disagreement=False, voted_confidence=0.3)
    chain(second=True, disagreement=False, voted_confidence=0.3, results=st["results"])
    assert (st["results"][0]["sec_predicted"], st["results"][0]["sec_index"]) == ("work", None)


@pytest.mark.parametrize("results", [[], ["not a record"]])
def test_no_record_admits_a_second_opinion(chain, pipe, capsys, results):
    out_state = chain(second=True, results=results)
    assert "[!] No prediction in results cache are found!" in capsys.readouterr().out
    assert out_state["sec_label"] == "break" or out_state["sec_label"] == "work"


# second label, its confidence, correct, second correct, autonomous, chosen, line
FINALS = [
    ("more correct second answers", "break", 0.3, 1, 2, False, "break",
     "[⚡] Second Prediction: break has higher accuracies, relying on: break as final label."),
    ("autonomous and confident", "break", 0.95, 0, 0, True, "break",
     "[⚡] Autonomous Prediction used second predicted label: break"),
    ("autonomous at the threshold", "break", 0.45, 0, 0, True, "work",
     "[⚡] Final Prediction: work with confidence: 87.50%"),
    ("interactive", "break", 0.95, 2, 2, False, "work", "[⚡] Final Prediction: work with confidence: 87.50%"),
    ("no second label", None, 0.95, 0, 3, True, "work", "[⚡] Final Prediction: work with confidence: 87.50%"),
]


@pytest.mark.parametrize("sec,sec_conf,correct,sec_correct,autonomous,chosen,line", [f[1:] for f in FINALS],
                         ids=[f[0] for f in FINALS])
def test_the_finish_chooses_between_the_opinions(pipe, capsys, sec, sec_conf, correct, sec_correct, autonomous,
                                                 chosen, line):
    pipe.autonomous = autonomous
    assert T.final_label(pipe, "work", 0.875, sec, sec_conf, correct, sec_correct) == chosen
    assert line in capsys.readouterr().out


def test_a_certain_vote_on_which_the_models_agree_returns_at_once(manager, pipe, capsys):
    pipe.anisotropy = 0.9  # the ensemble is needed
    pipe.model2.forward = lambda x, QVR=None, embedded=False, training=True: (
        dense_rows([FEATURES[t] for t in TEXTS]), np.full((len(x), 1, 2, 2), 0.5))
    results, chosen, conf = manager.advanced_prediction_method(titles=TEXTS, label_map=LABEL_MAP, rules=RULES)
    out = capsys.readouterr().out
    assert all(r["models_agree"] for r in results)
    assert "[>] Agreement count: 2, Both models agree frequently on predicted label: work" in out
    assert f"[🎯] Proper Confidence of Final chosen label for input: work || Confidence: {conf:.1%}" in out
    # No chain and no finish.
    assert "Disagreement" not in out and "Second Prediction" not in out and pipe.cache == {"run": "state"}


def test_a_disagreeing_request_goes_through_the_chain_to_the_finish(manager, pipe, capsys):
    pipe.anisotropy = 0.9
    pipe.distribution.answer = np.tile([0.05, 0.9, 0.05], (len(TEXTS), 1))
    results, chosen, conf = manager.advanced_prediction_method(titles=TEXTS, label_map=LABEL_MAP, rules=RULES)
    out = capsys.readouterr().out
    assert "[⚠️] Disagreement detected between MLP and Transformer predictions." in out
    assert ("[🎯] Final chosen label for input: " in out) != ("[⚠️] Final prediction is " in out)
    # The peer's opinion is recorded in the first record; every record keeps its own sample's decision.
    assert (results[0]["sec_predicted"], results[0]["sec_index"]) == ("meeting", 1)
    assert all(r["predicted"] == REVERSE[r["predicted_idx"]] for r in results)
    assert [r["sec_predicted"] for r in results[1:]] == [None] * (len(TEXTS) - 1)
    # The autonomous pipeline trusts the confident second opinion.
    assert "[⚡] Autonomous Prediction used second predicted label: meeting" in out and chosen == "meeting"
    assert 0.0 <= conf <= 1.0 and pipe.cache == {}


# ---- the library's own pipeline at the console ------------------------------------------------------------


@pytest.fixture
def library(places):
    (places["cwd"] / "labels.csv").write_text("title,label\nmail,work\ncoffee,break\n")
    pipe = Veskarim.IntegratedPipeline()
    return Veskarim.PipelinePredictionManager(pipe), pipe


def library_state(**kw):
    rows = np.array([[0.3, 0.7]])
    s = {"results": [{"predicted": "work", "confidence": 0.6, "models_agree": False}], "voted_label": "work",
         "voted_confidence": 0.6, "confidence": 0.6, "disagreement": True, "final_probs": rows, "agreement": False,
         "target_probs": rows.copy(), "trans_probs": rows, "attn_weights": np.full((1, 1, 2, 2), 0.5),
         "input_ids": np.array([[1, 2]]), "mlp_probs": rows, "use_transformer": True, "need_ensemble": True,
         "X": np.zeros((1, 4)), "y": np.array([1]), "rules": [("mail", "work")], "dataset": ["mail"],
         "label_map": {"work": 1, "break": 0}, "reverse_map": {1: "work", 0: "break"}}
    s.update(kw)
    return s


@pytest.fixture
def console(monkeypatch):
    """The host's input(), answering from a list and recording its prompts."""
    prompts, answers = [], []

    def ask(prompt=""):
        prompts.append(prompt)
        if not answers:
            raise AssertionError(f"unexpected prompt: {prompt!r}")
        return answers.pop(0)

    monkeypatch.setattr(builtins, "input", ask)
    return prompts, answers


def test_an_interactive_pipelines_peer_menu_asks_at_the_console(library, console, capsys):
    m, pipe = library
    prompts, answers = console
    pipe.autonomous = False
    pipe.peer_assistance_threshold = 0.35
    answers.append("N")
    out_state = T.decision_chain(m, pipe, library_state(voted_confidence=0.3), True)
    out = capsys.readouterr().out
    assert prompts == ["[=] Pick your choice [1/2] (choose N to skip): "]
    assert "|| Uncertain advanced prediction, requesting peer assistance if allowed..." in out
    assert "|| Skipping Peer connections, returning previous probs" in out
    # Nobody helped: the rows as given decide, and the agent says why the second opinion equals them.
    assert out_state["voted_label"] == "work" and out_state["sec_label"] == "work"
    assert "[-] No stored peer record for " in out and "[-] Error handling request" not in out
    assert pipe.autonomous is False


def test_an_interactive_pipelines_hybrid_re_evaluation_asks_for_the_ensemble_method(library, console, capsys):
    m, pipe = library
    prompts, answers = console
    pipe.autonomous = False
    answers.extend(["N", "meta"])
    # The untrained ensemble then fails; the dialogue came first.
    with pytest.raises(Exception):
        T.decision_chain(m, pipe, library_state(voted_confidence=0.6), False)
    assert prompts == ["[=] Autonomous prediction initiated? [Y/N] (press N to insert manual prediction method): ",
                       "|| Choose one method (ex: dynamic): "]
    assert "= Prediction Method needed: " in capsys.readouterr().out


@pytest.mark.parametrize("voted", [0.3, 0.6], ids=["peer help", "hybrid re-evaluation"])
def test_an_autonomous_pipeline_never_asks(library, console, voted):
    m, pipe = library
    prompts, _ = console
    pipe.autonomous = True
    pipe.peer_assistance_threshold = 0.35 if voted < 0.45 else 0.0
    try:
        T.decision_chain(m, pipe, library_state(voted_confidence=voted, attn_weights=None), True)
    except AssertionError:
        raise
    except Exception:  # the untrained ensemble may fail after the method was chosen
        pass
    assert prompts == [] and pipe.autonomous is True
