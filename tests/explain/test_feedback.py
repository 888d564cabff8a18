"""Console feedback and learning from corrections: the dialogue fed through input(),
the learning step on a pipeline trained on a small labelled set, the batch training
and consolidation of every tenth correction, and the feature repair against NumPy
and scikit-learn."""
import hashlib
import threading

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

import Veskarim
from feedback_fixture import LABELS, TEXTS, trained_pipeline

WRONG = {"final_label": "work", "final_confidence": 0.1}


@pytest.fixture
def console(monkeypatch):
    """Feeds input() from a list of answers; the prompts it was asked are kept. An
    exhausted list is the end of input (EOFError)."""

    class Console:
        answers = []
        prompts = []

    def fake_input(prompt=""):
        Console.prompts.append(prompt)
        if not Console.answers:
            raise EOFError("EOF when reading a line")
        return Console.answers.pop(0)

    monkeypatch.setattr("builtins.input", fake_input)
    return Console


@pytest.fixture
def trained(capsys):
    """A pipeline trained on the labelled titles: label table, TF-IDF rows and a trained model3."""
    p, y = trained_pipeline()
    capsys.readouterr()
    return p, y


@pytest.fixture
def learner(trained, capsys):
    m = Veskarim.ExplainabilityModule(trained[0], None)
    capsys.readouterr()
    return m


def accuracy(p, y):
    return float((p.mlp_predict(TEXTS).argmax(1) == y).mean())


def md5_mark(text):
    return int.from_bytes(hashlib.md5(text.encode()).digest(), "big") % 1000 / 10000 + 1e-5


# ---- the dialogue


@pytest.mark.parametrize("answers, label", [
    (["skip"], None), (["  Skip  "], None), (["SKIP"], None), (["2"], None), ([""], None),
    (["Work"], "Work"), (["  break "], "break"),
    (["1", "work"], "work"), (["1", ""], None),
    (["Explain", "break"], "break"), (["3", "2"], None),
])
def test_answers(mod, console, capsys, answers, label):
    console.answers = list(answers)
    got = mod._ask_for_feedback("Inbox - Mail", {"final_label": "work", "final_confidence": 0.1234}, "because")
    assert got == label
    assert not console.answers
    out = capsys.readouterr().out
    passes = out.count("[🤔] I'm confused about this detail: 'Inbox - Mail'")
    explained = sum(a.lower() in ("explain", "3") for a in answers)
    assert passes == 1 + explained and out.count("Explanation: because") == explained
    assert "[=] I thought: work (12.3%)" in out
    assert "[+] Confidence: [██░░░░░░░░░░░░░░░░░░] 12.3%" in out
    assert ("[==] Assigning Training for correct label: " in out) == (label is not None)
    assert console.prompts[0] == "\n [=] What is the correct label? (ex: break/work): "


def test_history_answer(mod, pipe, console, capsys):
    pipe.show_explainability_details = False
    for text in ("first title", "second title"):
        mod._get_prediction_details(text, np.array([0.1, 0.7, 0.2]), np.array([0.1, 0.7, 0.2]), None)
    capsys.readouterr()
    console.answers = ["4"]
    assert mod._ask_for_feedback("t", WRONG, "e") is None
    out = capsys.readouterr().out
    assert out.index(" [?] first title → ") < out.index(" [?] second title → ")


def test_top_possibilities(mod, pipe, console, capsys):
    pipe.reverse_map = {0: "break", 1: "work"}
    console.answers = ["skip"]
    mod._ask_for_feedback("t", {**WRONG, "details": {"all_probs": [0.3, 0.7]}}, "e")
    out = capsys.readouterr().out
    assert "\n[+] Top possibilities:\n[=]  • work: 70.0%\n[=]  • break: 30.0%\n" in out
    console.answers = ["skip"]
    mod._ask_for_feedback("t", {**WRONG, "details": {"all_probs": [0.1, 0.2, 0.3, 0.4]}}, "e")
    out = capsys.readouterr().out
    assert "[=]  • class_3: 40.0%\n[=]  • class_2: 30.0%\n[=]  • work: 20.0%\n\n[📚] Options:" in out


def test_end_of_input_raises(mod, console):
    with pytest.raises(EOFError):
        mod._ask_for_feedback("t", WRONG, "e")
    with pytest.raises(EOFError):
        mod.analyze_with_feedback(WRONG, "t", None, None, None, "e")
    assert mod.supervised_learning is True
    with pytest.raises(KeyError):
        mod._ask_for_feedback("t", {"final_label": "work"}, "e")


@pytest.mark.parametrize("threshold, confidence, asks", [
    (0.45, 0.45, False), (0.45, 0.4499, True), (0.0, 0.19, True), (0.0, 0.2, False),
])
def test_thresholds(mod, pipe, console, capsys, threshold, confidence, asks):
    pipe.confidence_threshold = threshold
    console.answers = ["skip"]
    assert mod.analyze_with_feedback({"final_label": "work", "final_confidence": confidence}, "t",
                                     None, None, None, "e") is False
    assert bool(console.prompts) == asks
    assert mod.supervised_learning is True  # a skipped answer learns nothing


def test_switched_off_asks_nothing(mod, console, capsys):
    mod.supervised_learning = False
    assert mod.analyze_with_feedback(WRONG, "t", None, None, None, "e") is False
    assert console.prompts == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("show, autonomous, asks", [(True, False, True), (True, True, False), (False, False, False)])
def test_low_confidence_decision_asks(mod, pipe, console, capsys, show, autonomous, asks):
    pipe.show_explainability_details = show
    pipe.autonomous = autonomous
    console.answers = ["skip"]
    mod._get_prediction_details("t", np.zeros(3), np.zeros(3), None)
    assert bool(console.prompts) == asks
    assert ("[🤔] I'm confused about this detail: 't'" in capsys.readouterr().out) == asks


def test_a_confident_decision_asks_nothing(mod, pipe, console):
    mod._get_prediction_details("t", np.array([0.1, 0.8, 0.1]), np.array([0.1, 0.8, 0.1]), None)
    assert console.prompts == []


# ---- learning on a trained pipeline


def test_answered_correction_is_learned_once(learner, trained, console, capsys):
    p, y = trained
    text = "weekly team sync meeting"
    console.answers = ["break"]
    assert learner.analyze_with_feedback(WRONG, text, None, None, None, "e") is False
    out = capsys.readouterr().out
    assert f"[📚] Received feedback: '{text}' should be 'break'" in out
    assert f"[✅] Learned: '{text}' → break (model weights updated)" in out
    assert learner.supervised_learning is False and len(learner.learned_from_feedback) == 1
    assert learner.analyze_with_feedback(WRONG, text, None, None, None, "e") is False
    assert len(console.prompts) == 1


def test_correction_moves_the_text_and_keeps_the_rest(learner, trained, capsys):
    p, y = trained
    text = "weekly team sync meeting"
    brk = {v: k for k, v in p.reverse_map.items()}["break"]
    before, acc_before, lr = p.mlp_predict([text])[0][brk], accuracy(p, y), p.model3.lr
    X = learner._learn_from_feedback(text, "break", WRONG)
    assert p.mlp_predict([text])[0][brk] > before + 0.2
    assert accuracy(p, y) >= acc_before - 0.05
    assert p.model3.lr == lr
    out = capsys.readouterr().out
    assert "[-] No similar matching correct label" in out and "[=] Training MLP on corrected example with boosted LR: " in out
    boosted = float(out.split("boosted LR: ")[1].split("...")[0])
    assert lr <= boosted <= 2 * lr
    assert X.shape == (1, 2)
    # The prediction memory holds the label's one-hot row; the supervised entry the label.
    np.testing.assert_array_equal(np.asarray(p.memory["MW"][1]).ravel(), np.eye(2)[brk])
    assert p.memory["supervised_memory"][1] == "break"
    np.testing.assert_array_equal(p.memory["supervised_memory"][0], X)
    lesson = learner.learned_from_feedback[0]
    assert list(lesson) == ["input", "label", "original_prediction", "original_confidence", "timestamp", "learned"]
    assert (lesson["input"], lesson["label"], lesson["original_prediction"]) == (text, "break", "work")
    features, target, t, label = learner.feedback_buffer[0]
    np.testing.assert_array_equal(target, np.eye(2)[[brk]])
    assert (t, label) == (text, "break")
    # A second lesson with the same label finds the first.
    learner._learn_from_feedback("another meeting", "break", WRONG)
    assert "[✅] retrieved similar correct label: break" in capsys.readouterr().out


def test_unknown_words_carry_the_md5_mark(learner, trained, capsys):
    p, _ = trained
    lr = p.model3.lr
    for text in ("zzqx unheard wording", "zzqx unheard wording", "ünïcode wörds ✓"):
        X = learner._learn_from_feedback(text, "work", WRONG)
        assert X[0, 0] == pytest.approx(md5_mark(text), abs=1e-12)
        assert np.all(X[0, 1:] == 0)
    assert "is in the vocabulary; the dense network learns it at its next training" in capsys.readouterr().out
    np.testing.assert_array_equal(np.asarray(p.memory["MW"][1]).ravel(), [0, 1])
    assert p.model3.lr == lr


def test_tenth_correction_batch_trains_and_consolidates(learner, trained, capsys):
    p, y = trained
    terms, vocab_size, lr = list(p.tfidf.get_feature_names_out()), p.vocab_size, p.model3.lr
    corrections = [("team meeting notes", "work"), ("cat video compilation", "break"),
                   ("sprint planning board", "work"), ("lunch recipe", "break"), ("spreadsheet budget", "work"),
                   ("funny memes", "break"), ("code compile error", "work"), ("sports news", "break"),
                   ("pull request comments", "work")]
    for text, label in corrections:
        learner._learn_from_feedback(text, label, WRONG)
    assert len(learner.feedback_buffer) == 9 and "Consolidating" not in capsys.readouterr().out
    learner._learn_from_feedback("cooking blog", "break", WRONG)
    out = capsys.readouterr().out
    assert "\n[🔄] Buffer full with 10 feedback examples. Starting batch training..." in out
    assert "\n🔄 Batch training on 10 feedback examples..." in out and "[✅] Batch training complete" in out
    assert "\n[🔄] Consolidating 10 supervised memories..." in out and "[✅] Supervised memories consolidated!" in out
    assert out.index("Batch training complete") < out.index("[✅] Learned: 'cooking blog'") < out.index("Consolidating")
    assert len(learner.feedback_buffer) == 0 and len(learner.learned_from_feedback) == 10
    assert [layer.W.shape for layer in p.focused_mlp.layers] == [(2, 2), (2, 2)]
    assert list(p.tfidf.get_feature_names_out()) == terms and p.vocab_size == vocab_size
    assert p.model3.lr == lr
    assert accuracy(p, y) >= 0.9
    for text, label in corrections * 2 + [("cooking blog", "break")]:
        learner._learn_from_feedback(text, label, WRONG)
    assert "\n[🔄] Consolidating 20 supervised memories..." in capsys.readouterr().out


def test_new_label_waits_for_training(learner, trained, capsys):
    p, y = trained
    lr = p.model3.lr
    mw = p.memory.get("MW")
    X = learner._learn_from_feedback("phone call with mom", "personal", WRONG)
    assert p.reverse_map == {0: "break", 1: "work", 2: "personal"}
    assert X.shape == (1, 3) and X[0, 2] == 0
    np.testing.assert_array_equal(learner.feedback_buffer[0][1], [[0, 0, 1]])
    assert "[=] The dense network has no output for 'personal' yet" in capsys.readouterr().out
    assert p.memory.get("MW") is mw
    assert p.mlp_predict(["phone call"]).shape == (1, 2)
    # The label keeps its index; known labels still train.
    learner._learn_from_feedback("call mom again", "personal", WRONG)
    assert p.reverse_map[2] == "personal" and len(p.reverse_map) == 3
    learner._learn_from_feedback("budget meeting", "work", WRONG)
    assert accuracy(p, y) >= 0.9
    np.testing.assert_array_equal(learner.feedback_buffer[2][1], [[0, 1, 0]])
    assert p.model3.lr == lr


CTRL_C = """
import os, signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job starts children with SIGINT ignored
import Veskarim
from feedback_fixture import trained_pipeline
p, _ = trained_pipeline(classes=300, epochs=1)  # a wide network: its fine-tune runs for seconds
m = Veskarim.ExplainabilityModule(p, None)
p.model3.lr = 0.05
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    m._learn_from_feedback("weekly team meeting", "work", {"final_label": "break", "final_confidence": 0.1})
    print("END finished")
except KeyboardInterrupt:
    print("END interrupted", p.model3.lr, len(m.feedback_buffer))
"""


def test_ctrl_c_ends_a_correction_and_keeps_the_rate(run_python):
    import os

    r = run_python(CTRL_C, path=[os.path.dirname(__file__)], args=("-u",))
    end = [x for x in r.stdout.splitlines() if x.startswith("END")]
    assert end == ["END interrupted 0.05 0"], r.stdout[-2000:] + r.stderr[-2000:]


def test_consolidation_reports_its_failure(learner, trained, capsys):
    p, _ = trained
    learner.learned_from_feedback = [{"input": "team meeting", "label": "work"}] * 10
    p.reverse_map = {}
    assert learner.consolidate_supervised_memories() is None
    out = capsys.readouterr().out
    assert "[❌] Error during memory consolidation: the pipeline has no label table" in out
    assert "consolidated!" not in out
    learner.learned_from_feedback = [{"label": "work"}]
    with pytest.raises(KeyError):
        learner.consolidate_supervised_memories()


def test_learning_needs_a_trained_pipeline(capsys):
    p = Veskarim.IntegratedPipeline()
    m = Veskarim.ExplainabilityModule(p, None)
    with pytest.raises(ValueError, match="label table"):
        m._learn_from_feedback("t", "work", WRONG)
    p.input_encoding(list(zip(TEXTS, LABELS)))
    p.initialize_fitting(TEXTS)
    with pytest.raises(ValueError, match="model3"):
        m._learn_from_feedback("t", "work", WRONG)
    assert p.reverse_map == {0: "break", 1: "work"} and len(m.feedback_buffer) == 0
    m.feedback_buffer = []
    assert m._batch_train_from_feedback() is None and m.consolidate_supervised_memories() is None


def test_predictions_wait_for_a_correction(learner, trained):
    """A prediction from another thread sees the pipeline before or after a correction, never between."""
    p, _ = trained
    errors, done = [], threading.Event()

    def predict():
        while not done.is_set():
            try:
                rows = p.mlp_predict(TEXTS[:4])
                assert rows.shape == (4, 2) and np.allclose(rows.sum(1), 1)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

    threads = [threading.Thread(target=predict) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        for i in range(5):
            learner._learn_from_feedback(f"meeting number {i}", "work", WRONG)
    finally:
        done.set()
        for t in threads:
            t.join()
    assert errors == []


# ---- the feature repair


def sk_rows(texts):
    return TfidfVectorizer(max_features=70).fit_transform(texts).toarray()


def test_repair_below_the_threshold(learner, capsys):
    X = np.zeros((10, 4))
    X[3:] = 1.0
    got = learner._refit_sparse_data(X, [f"t{i}" for i in range(10)])
    assert got.dtype == np.float32 and got.shape == (10, 4)
    np.testing.assert_array_equal(got, X.astype(np.float32))
    assert capsys.readouterr().out == ""
    one = learner._refit_sparse_data(np.array([0.5, 0.0]), ["t"])
    assert one.shape == (1, 2) and one.dtype == np.float32


def numpy_repair_runs(X, threshold):
    """When the repair runs: the share of rows summing to exactly 0, above the threshold."""
    X = np.atleast_2d(np.asarray(X, dtype=np.float32))
    return (X.sum(axis=1) == 0).mean() > threshold


@pytest.mark.parametrize("zeros, rows, threshold", [(3, 10, 0.3), (4, 10, 0.3), (0, 4, 0.0), (1, 4, 0.25),
                                                    (2, 4, 0.25), (2, 3, 0.9)])
def test_repair_runs_as_the_transcription_says(learner, trained, capsys, zeros, rows, threshold):
    rng = np.random.default_rng(zeros * 100 + rows)
    X = rng.uniform(0.1, 1.0, (rows, 5))
    X[rng.permutation(rows)[:zeros]] = 0.0
    texts = [f"title number{i} words" for i in range(rows)]
    got = learner._refit_sparse_data(X, texts, threshold)
    ran = "refitting on current batch" in capsys.readouterr().out
    assert ran == numpy_repair_runs(X, threshold)
    if ran:
        np.testing.assert_allclose(got, sk_rows(texts), atol=1e-12)
    else:
        np.testing.assert_array_equal(got, X.astype(np.float32))


def test_repair_refits_on_the_batch(learner, trained, capsys):
    p, _ = trained
    texts = ["alpha beta", "beta gamma", "a !", "gamma delta", "delta alpha"]
    X = np.zeros((5, 3))
    X[0, 0] = 1.0
    got = learner._refit_sparse_data(X, texts)
    assert "[!] 4 zero rows (80%), refitting on current batch" in capsys.readouterr().out
    np.testing.assert_allclose(got[[0, 1, 3, 4]], sk_rows(texts)[[0, 1, 3, 4]], atol=1e-12)
    assert list(p.tfidf.get_feature_names_out()) == ["alpha", "beta", "delta", "gamma"]
    # "a !" has no term of the refitted vocabulary: its checksum row.
    assert np.all((got[2] >= 0.01) & (got[2] < 0.1))


def test_fallback_rows_follow_their_text(learner, capsys):
    a = learner._refit_sparse_data(np.zeros((2, 3)), [1234, 56])
    b = learner._refit_sparse_data(np.zeros((3, 3)), [7, 56, 1234])
    out = capsys.readouterr().out
    assert "refitting on current batch" in out and "[!] Row 1 still zero after refit, checksum fallback applied" in out
    assert a.shape == (2, 3) and np.all((a >= 0.01) & (a < 0.1))
    np.testing.assert_array_equal(a[0], b[2])
    np.testing.assert_array_equal(a[1], b[1])
    assert not np.array_equal(a[0], a[1])
    single = learner._refit_sparse_data(np.zeros(4), "zz top")  # one text, refitted on as a batch of one
    np.testing.assert_allclose(single, sk_rows(["zz top"]), atol=1e-7)


def test_data_preparation(learner, trained):
    p, _ = trained
    texts, X = learner.data_preparation(["Inbox mail", 42], ["work", "break"])
    assert texts == ["Inbox mail", "42", "work", "break"]
    assert X.shape[0] == 4
    np.testing.assert_allclose(X[[0, 2, 3]], sk_rows(texts)[[0, 2, 3]], atol=1e-12)


def test_allowed_classifier_learns_the_text_too(learner, trained, capsys):
    p, _ = trained
    p._should_train_transformer = lambda *args, **kw: (True, "allowed for the test")
    before = np.array(p.model2.output)
    X = learner._learn_from_feedback("weekly team meeting", "work", WRONG)
    out = capsys.readouterr().out
    assert X.shape == (1, 2 + 3 * p.transformer_d_model)  # the similarity row, then the pooled features
    assert ("[=] Fixed Backward for Transformer initiated" in out) != ("[+] Dynamic Backward for Transformer Initiated" in out)
    np.testing.assert_array_equal(learner.feedback_buffer[0][0], X)
    assert p.model2.output.shape == before.shape


def test_closed_console_during_an_explanation(mod, pipe, console):
    with pytest.raises(EOFError):
        mod._get_prediction_details("t", np.zeros(3), np.zeros(3), None)
    assert len(mod.decision_history) == 1 and mod.supervised_learning is True


def test_ensemble_explanation_road_learns_the_answer(trained, console, capsys):
    """The ensemble's explanation of an uncertain text asks the console and its module learns the answer."""
    p, _ = trained
    console.answers = ["break"]
    low = np.array([[0.06, 0.04]])
    p.ensemble.predict_single("weekly team meeting", low, low, None)
    explainer = p.ensemble.explainer
    assert [lesson["label"] for lesson in explainer.learned_from_feedback] == ["break"]
    assert explainer.supervised_learning is False and len(console.prompts) == 1
    assert "[✅] Learned: 'weekly team meeting' → break (model weights updated)" in capsys.readouterr().out
