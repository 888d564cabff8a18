"""predict_proba with hand-set models: the agreement boost and its cap, each
disagreement branch with the console answer through a monkeypatched input,
peer_assistance_threshold kept within [0, 1], the id history growing by one id
only, the no-ids road returning the dense network's probabilities, the batch
and dense roads, and the peer-needs row and probability memory read back with
sqlite3."""
import builtins
import json
import types

import numpy as np
import pytest

import Veskarim
from pipehelp import ColumnPipeline, lines, rows

MISSING = "[!] X and input indices are None! cannot proceed with Batching probabilities!"


class Classifier:
    """An attention classifier that always gives the same rows."""

    def __init__(self, row):
        self.row = np.array([row], dtype=np.float64)
        self.output = np.zeros((4, len(row)))

    def predict(self, input_ids, embedded=False):
        return np.argmax(self.row, axis=1), self.row.copy(), np.full((1, 2, 3, 3), 0.25)


class Dense:
    layers = []

    def __init__(self, row):
        self.row = np.array(row, dtype=np.float64)

    def forward(self, x, y=None):
        return np.tile(self.row, (np.atleast_2d(x).shape[0], 1))


def decoded(text):
    """A stored value: JSON, whose text may hold JSON once more."""
    v = json.loads(text)
    return json.loads(v) if isinstance(v, str) else v


@pytest.fixture
def p(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe = ColumnPipeline("mem")
    lines(capsys)
    pipe.autonomous = True
    return pipe


IDS, X = np.array([3, 4, 0]), np.array([0.5, 0.25, 0.1])


@pytest.mark.parametrize("row, want", [([0.1, 0.2, 0.7], [0.1 / 1.14, 0.2 / 1.14, 0.84 / 1.14]),
                                       ([0.02, 0.01, 0.97], [0.02 / 0.98, 0.01 / 0.98, 0.95 / 0.98])])
def test_agreement_boosts_the_class(p, capsys, row, want):
    # a dense network no surer than the boosted row: the boosted row stands
    p.model2, p.model3 = Classifier(row), Dense([0.25, 0.25, 0.5])
    p.peer_assistance_threshold = 0.5
    got = p.predict_proba(IDS, X, type="Hybrid")
    assert np.allclose(got, [want]) and p.agreement is True
    assert p.peer_assistance_threshold == pytest.approx(0.3)
    out = lines(capsys)
    assert "[+] Both Models agree, Normalizing prediction with confidence boost..." in out and out[-1] == "🚀 Memory Added!"
    (data, agents) = rows("SELECT model_attn_data, agent_id FROM agent_attn_storage WHERE memory_name = 'mem' "
                          "AND is_active = 1")[0]
    assert np.allclose(decoded(data), [want]), data
    assert decoded(agents) == [p.agent_id] and json.loads(agents) == [p.agent_id]  # stored as a JSON list
    stored = rows("SELECT model_data FROM model_storage WHERE memory_name = 'mem' AND is_active = 1")
    assert set(json.loads(stored[0][0])) == {"TP", "MP", "answer_labels"}


def test_threshold_stays_within_bounds_and_id_enters_once(p):
    p.model2, p.model3 = Classifier([0.1, 0.2, 0.7]), Dense([0.1, 0.1, 0.8])
    for _ in range(5):
        p.memory = {}
        p.predict_proba(IDS, X)
    assert p.peer_assistance_threshold == 0.0
    assert list(p.storage.id_history).count(p.agent_id) == 1


@pytest.mark.parametrize("autonomous, answer, line", [
    (False, "N", "|| Uncertain prediction, requesting peer assistance if allowed..."),
    (True, None, "[-] Uncertain prediction, needing local peer assistance..."),
])
def test_disagreement_without_memory_asks_for_peers(p, capsys, monkeypatch, autonomous, answer, line):
    asked = []
    monkeypatch.setattr(builtins, "input", lambda prompt="": asked.append(prompt) or answer)
    p.autonomous = autonomous
    # a dense network less sure than the classifier: the classifier's rows stand
    p.model2, p.model3 = Classifier([0.7, 0.2, 0.1]), Dense([0.2, 0.2, 0.6])
    got = p.predict_proba(IDS, X)
    assert np.allclose(got, [[0.7, 0.2, 0.1]]) and p.agreement is False
    assert line in lines(capsys) and bool(asked) == (not autonomous)
    assert p.peer_assistance_threshold == pytest.approx(0.1)


@pytest.mark.parametrize("left_by_an_explanation", [0.0, 0.6, 0.99])
def test_a_remembered_answer_stands_whatever_an_explanation_left(p, capsys, left_by_an_explanation):
    p.model2, p.model3 = Classifier([0.7, 0.2, 0.1]), Dense([0.1, 0.1, 0.8])
    p.memory = {}
    p.modular_probability_saving(IDS, X, np.array([0.6, 0.3, 0.1]))
    p.final_conf_score = left_by_an_explanation
    assert np.allclose(p.predict_proba(IDS, X), [[0.6, 0.3, 0.1]])
    # Without a memory the models answer, the same whatever final confidence is left on the pipeline.
    p.memory = {}
    assert np.allclose(p.predict_proba(IDS, X), [[0.1, 0.1, 0.8]])
    assert p.final_conf_score == left_by_an_explanation


def test_other_roads(p, capsys):
    p.model3 = Dense([0.2, 0.8])
    got = p.predict_proba(None, X)
    assert np.allclose(got, [[0.2, 0.8]])  # the dense network's probabilities as they are
    with pytest.raises(Warning, match="cannot proceed"):
        p.predict_proba(None, None)
    p.mlp = Dense([0.4, 0.6])
    p.model2 = Classifier([0.3, 0.7])
    assert np.allclose(p.predict_proba(IDS, X, type="hybrid"), [[0.4, 0.6]])
    assert "[=] MLP Based classification method. Transformer usage permission: True" in lines(capsys)
    batch = np.array([[1, 2], [3, 4], [5, 6]])
    p.use_transformer = False
    assert p.predict_proba(batch, np.zeros((3, 2))).shape == (3, 2)
    p.use_transformer = True
    p.model3 = Dense([0.3, 0.7])
    assert p.predict_proba(batch, np.zeros((3, 2))).shape == (3, 2)


class Network:
    layers = []

    def prediction(self, x):
        return np.asarray(x)


def test_mlp_predict_fits_only_a_vectoriser_never_fitted(p):
    fits = []
    p.initialize_fitting = lambda docs: fits.append(list(docs)) or p.tfidf.fit(docs).transform(docs).toarray()
    p.model3 = Network()
    first = p.mlp_predict(["open budget sheet", "team video call"])
    assert fits == [["open budget sheet", "team video call"]] and first.shape[0] == 2
    terms = list(p.tfidf.get_feature_names_out())
    again = p.mlp_predict(["budget call today"])  # transformed with the fitted vocabulary
    assert fits and len(fits) == 1 and list(p.tfidf.get_feature_names_out()) == terms
    assert np.allclose(again, p.tfidf.transform(["budget call today"]).toarray())
    assert np.allclose(p.mlp_predict("budget"), p.tfidf.transform(["budget"]).toarray())  # one text is one row
    assert np.array_equal(p.mlp_predict(np.eye(2)), np.eye(2))  # feature rows as they are


def native_models(p, agree):
    """The library's own classifier and dense network; the network's last bias makes it pick the
    classifier's class (agree) or the next one."""
    p.model2 = Veskarim.Transformer(vocab_size=10, d_model=8, n_heads=2, num_classes=3)
    cls = int(p.model2.predict(IDS)[0][0])
    net = Veskarim.MLP()
    net.add(Veskarim.Dense(X[None], 3, 4, activation="relu"))
    net.add(Veskarim.Dense(X[None], 4, 3, activation="relu"))
    net.layers[1].b[...] = 0.0
    net.layers[1].b[0, cls if agree else (cls + 1) % 3] = 5.0
    p.model3 = net
    return p.model2.predict(IDS)[1], net.forward(X[None]), cls


@pytest.mark.parametrize("agree", [True, False])
def test_native_models_give_what_their_own_calls_give(p, agree):
    want, dense, cls = native_models(p, agree)
    got = p.predict_proba(IDS, X[None])
    if agree:
        want[0, cls] = min(want[0, cls] * 1.2, 0.95)
        want /= want.sum()
    if dense.max() > want.max():
        want = dense  # the surer model's row stands
    assert np.allclose(got, want, rtol=1e-12) and p.agreement is agree
    (target,) = rows("SELECT model_target_pred FROM agent_attn_storage WHERE memory_name = 'mem' AND is_active = 1")[0]
    assert np.allclose(decoded(target), dense, rtol=1e-12)


def test_methods_the_host_replaces_are_called(capsys, tmp_path, monkeypatch):
    class Replacing(ColumnPipeline):
        calls = []

        def model_probability_gate(self, x, x2):
            self.calls.append("gate")
            return np.array([[0.0, 0.0, 1.0]])  # remembers the dense network's class

        def QVR_Encoder(self, x):
            self.calls.append("qvr")
            return 0.5

        def modular_probability_saving(self, X, X2, prob):
            self.calls.append("save")

    monkeypatch.chdir(tmp_path)
    p = Replacing("mem")
    p.autonomous = True
    p.model2, p.model3 = Classifier([0.7, 0.2, 0.1]), Dense([0.1, 0.1, 0.8])
    p.predict_proba(IDS, X)
    assert p.calls == ["gate", "qvr", "save"] and p.agreement is True  # the memory's class agrees
    assert p.memory == {}


def test_a_replacement_made_after_first_use_is_seen_and_undone(capsys, tmp_path, monkeypatch):
    """Which methods a host type replaced is worked out once per type: a method set on
    the class or on the instance after the first call counts from the next call on,
    and deleting it gives the pipeline's own method back."""

    class Later(ColumnPipeline):
        pass

    monkeypatch.chdir(tmp_path)
    p = Later("mem")
    p.autonomous = True
    p.model2, p.model3 = Classifier([0.7, 0.2, 0.1]), Dense([0.1, 0.1, 0.8])
    calls = []
    own = p.predict_proba(IDS, X)
    p.memory = {}
    Later.QVR_Encoder = lambda self, x: calls.append("class") or 0.5
    assert np.array_equal(p.predict_proba(IDS, X), own) and calls == ["class"]
    p.memory = {}
    p.QVR_Encoder = lambda x: calls.append("instance") or 0.5
    p.predict_proba(IDS, X)
    assert calls == ["class", "instance"]
    del p.QVR_Encoder, Later.QVR_Encoder
    p.memory = {}
    assert np.array_equal(p.predict_proba(IDS, X), own) and calls == ["class", "instance"]


class StandIn:
    """A pipeline written in Python: what predict_proba's road reads and calls of one."""

    def __init__(self, model2, model3, autonomous=True):
        self.model2, self.model3, self.mlp = model2, model3, model3
        self.agreement, self.peer_assistance_threshold, self.autonomous = False, 0.5, autonomous
        self.use_transformer, self.confidence_threshold = True, 0.9
        self.agent_id, self.temporary_id, self.memory_name = 7, [], "mem"
        self.calls = []
        self.storage = types.SimpleNamespace(
            id_history=[], save_peer_needs_dict=lambda name, rows, target, ids: self.calls.append(("needs", ids)))

    def model_probability_gate(self, x, x2):
        return None

    def QVR_Encoder(self, x):
        self.calls.append("qvr")
        return 0.5

    def _handle_distributed_connections(self, probs, attn, ids, agreement):
        self.calls.append("peers")
        return np.full_like(probs, 1 / probs.shape[1])

    def modular_probability_saving(self, X, X2, prob):
        self.calls.append("saved")


@pytest.mark.parametrize("row, autonomous", [([0.1, 0.2, 0.7], True), ([0.7, 0.2, 0.1], False)])
def test_the_road_over_a_stand_in_answers_as_over_the_pipeline(p, row, autonomous):
    """The probability road reaches an object that is no pipeline through its host adapter:
    agreeing models give the pipeline's own answer; disagreeing ones go to the object's peer help."""
    dense = Dense([0.2, 0.2, 0.6])
    s = StandIn(Classifier(row), dense, autonomous)
    got = Veskarim._testing.proba_over_link(s, IDS, X)
    if autonomous:
        p.model2, p.model3 = Classifier(row), dense
        assert np.array_equal(got, p.predict_proba(IDS, X)) and s.agreement is True
        assert s.peer_assistance_threshold == pytest.approx(0.3)
        assert s.calls == ["qvr", ("needs", [7]), "saved"]
    else:
        assert np.array_equal(got, [[0.2, 0.2, 0.6]])  # the surer dense row over the peers' uniform one
        assert s.agreement is False and s.peer_assistance_threshold == pytest.approx(0.6)
        assert s.calls == ["qvr", "peers", ("needs", [7]), "saved"]
    assert s.storage.id_history == [7]
    assert Veskarim._testing.proba_over_link(s, None, None) is None


CLASS_COUNT_WHILE_TRAINING = """
import contextlib, io, threading
import numpy as np
import Veskarim as V
with contextlib.redirect_stdout(io.StringIO()):
    p = V.IntegratedPipeline("mem")
p.model2 = V.Transformer(vocab_size=50, d_model=16, n_heads=2, num_classes=3)
rng = np.random.default_rng(0)
ids, y = rng.integers(1, 50, size=(64, 12)), np.eye(3)[rng.integers(0, 3, 64)]
t = threading.Thread(target=lambda: p.model2.train(ids, y, epochs=40))
t.start()
while t.is_alive():
    assert p._get_num_classes() == 3
t.join()
print("done")
"""


def test_the_class_count_is_read_while_model2_trains_and_prints(tmp_path):
    """The gates' class count waits for model2 without holding the GIL that its training needs to print."""
    import subprocess
    import sys

    from subproc_env import subprocess_env

    r = subprocess.run([sys.executable, "-c", CLASS_COUNT_WHILE_TRAINING], capture_output=True, text=True,
                       timeout=120, cwd=tmp_path, env=subprocess_env({"XDG_DATA_HOME": str(tmp_path)}))
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == "done", r.stderr[-2000:]
