"""A stand-in pipeline for the advanced prediction: every model's output is a
function of the sample's own input (its feature row, its token ids or its
embedded sequence), so a test can tell which sample a record was built from.
It records the calls the cascade makes."""
import numpy as np
import pytest

import Veskarim

LABEL_MAP = {"break": 0, "meeting": 1, "work": 2}
C = len(LABEL_MAP)

# Per text: its feature row (the dense network reads the first C entries as
# logits) and its token ids (the attention classifier reads them, reversed).
FEATURES = {
    "mail client": [0.1, 0.2, 2.5, 0.3],
    "coffee break": [2.2, 0.1, 0.3, 0.7],
    "standup call": [0.2, 2.0, 0.4, 0.1],
    "code review": [0.3, 0.1, 1.9, 0.4],
}
IDS = {"mail client": [3, 1, 9, 0], "coffee break": [1, 2, 8, 0], "standup call": [2, 9, 1, 0],
       "code review": [4, 1, 7, 0]}
RULES = [("mail|code", "work"), ("coffee", "break"), ("standup", "meeting")]


def softmax(z):
    z = np.asarray(z, dtype=float)
    e = np.exp(z - z.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def dense_rows(X):
    X = np.atleast_2d(np.asarray(X, dtype=float))
    return softmax(3.0 * X[:, :C])


def attention_rows(seq):
    s = np.asarray(seq, dtype=float).reshape(len(seq), -1)
    return softmax(0.5 * s[:, :C][:, ::-1])


def rule_label(text, rules=RULES):
    import re
    for pattern, label in rules:
        if re.search(pattern, text):
            return label
    return "other"


class Model2:
    def __init__(self, pipe):
        self.pipe = pipe

    def QVR_Encoder(self, x):
        self.pipe.calls.append("QVR_Encoder")
        if self.pipe.fail == "QVR_Encoder":
            raise RuntimeError("no QVR for this input")
        return self.pipe.qvr

    def forward(self, x, QVR=None, embedded=False, training=True):
        self.pipe.calls.append("model2.forward")
        self.pipe.attention_training.append(training)
        n = len(x)
        return attention_rows(x), np.full((n, 1, 2, 2), 0.5)


class Model3:
    def __init__(self, pipe):
        self.pipe = pipe

    def forward(self, X, y=None):
        self.pipe.calls.append("model3.forward")
        self.pipe.dense_inputs.append(np.array(X, dtype=float, copy=True))
        return dense_rows(X)

    def continuous_predictive_correction(self, manager, prob, predicted_index, QVR=None, anisotropy=None):
        self.pipe.calls.append("correction")
        return prob


class Cache:
    """A verified-answer cache that answers what it is told and records offers."""

    def __init__(self):
        self.answer = None
        self.offers = []
        self.lookups = 0

    def lookup(self, x_mlp, input_ids):
        self.lookups += 1
        return self.answer

    def add_verified(self, x_mlp, input_ids, prediction, confidence, index, source="user_confirmed"):
        self.offers.append({"x": np.array(x_mlp, dtype=float), "ids": np.array(input_ids), "prediction": prediction,
                            "confidence": confidence, "index": index, "source": source})


class Ensemble:
    def __init__(self, pipe):
        self.pipe = pipe

    def _get_lstm_probs(self, input_ids, X_mlp, label_bins=None, confidence_level=0.9):
        self.pipe.calls.append("lstm")
        return softmax(np.ones((len(X_mlp), C))), 0.0

    def predict_ensemble(self, input_ids, X_mlp, y_true=None, method="dynamic", embedded=False):
        self.pipe.ensemble_args = {"input_ids": input_ids, "method": method, "embedded": embedded}
        return self.pipe._chain_answer("predict_ensemble", X_mlp), {}


class Agent:
    """The agent's in-device peer: `answer` replaces the given rows when set."""

    def __init__(self, pipe):
        self.pipe = pipe
        self.answer = None
        self.requests = []

    def _handle_peer_agent_request(self, probs, self_attn_weights, input_ids, type="DevicePeer", agreement=False):
        self.requests.append({"probs": np.array(probs, dtype=float, copy=True), "type": type,
                              "agreement": agreement})
        self.pipe._check("peer_request")
        return np.array(probs, dtype=float, copy=True) if self.answer is None else np.asarray(self.answer, float)


class StandIn:
    """The pipeline side of the cascade; `fail` names a method that raises."""

    def __init__(self):
        self.error_decay = 0.85
        self.confidence_threshold = 0.45
        self.use_transformer = True
        self.agreement = True
        self.peer_assistance_threshold = 0.0
        self.autonomous = True
        self.performance_result = 1.0
        self.anisotropy = 0.1
        self.qvr = 0.1
        self.vocab = {"mail": 1, "code": 2}
        self.cache = {"run": "state"}
        self.titles = self.labels = None
        self.accurate_cache_lookup = Cache()
        self.model2 = Model2(self)
        self.model3 = Model3(self)
        self.ensemble = Ensemble(self)
        self.calls = []
        self.dense_inputs = []
        self.attention_training = []
        self.hook = None
        self.training_label_map = "unset"
        self.evaluated = None
        self.fail = None
        self.encode_nothing = False
        self.distribution = Agent(self)
        self.external_peer_enabled = False
        self.chain_rows = None  # what the chain's services answer (None: the dense network's rows)

    def _check(self, name):
        self.calls.append(name)
        if self.fail == name:
            raise RuntimeError(f"{name} failed")

    def _get_num_classes(self, label_map=None, mlp_probs=None):
        return C

    def _validate_onehot(self, y_true, context="train()"):
        y = np.asarray(y_true)
        return not (y.ndim == 2 and set(np.unique(y)) <= {0, 1})

    def data_preparation(self, titles, labels):
        self._check("data_preparation")
        texts = [t[0] if isinstance(t, tuple) else str(t) for t in titles]
        # encode_nothing: the rows are found, but the prepared texts are none.
        return ([] if self.encode_nothing else texts), np.array([FEATURES[t] for t in texts])

    def mlp_training_features(self, rules, dataset, label_map=None):
        self._check("mlp_training_features")
        self.training_label_map = label_map
        y = np.array([label_map[rule_label(t, rules)] for t in dataset])
        return np.array([FEATURES[t] for t in dataset]), y, C, 4

    def transformer_utilities(self, **kw):
        self._check("transformer_utilities")
        self.hook = kw

    def _features_to_sequence(self, X_provided, d_model=None, min_seq_len=2):
        self._check("_features_to_sequence")
        return np.asarray(X_provided, dtype=float)[:, None, :]

    def encode(self, sentence, vocab=None, max_len=None):
        return IDS[sentence]

    def sequence_encoding(self, datasets, label_map=None, max_len=32):
        self._check("sequence_encoding")
        return np.array([np.array(IDS[t], dtype=float).reshape(2, 2) for t in datasets])

    def anisotropy_measurement(self, x):
        return self.anisotropy

    def predict_proba(self, input_ids, X, type="Hybrid", embedded=False):
        self._check("predict_proba")
        return (attention_rows(input_ids) + dense_rows(X)) / 2.0

    def _calibrate_probs(self, probs, target_preds, attn_weights, input_ids):
        self.calls.append("calibrate")
        return np.array(probs, dtype=float, copy=True)

    def _chain_answer(self, name, X):
        self._check(name)
        return dense_rows(X) if self.chain_rows is None else np.array(self.chain_rows, dtype=float, copy=True)

    def hybrid_prediction(self, rules, input_ids, dataset, X=None, y=None, use_embedded=True):
        self.hybrid_args = {"input_ids": input_ids, "use_embedded": use_embedded}
        return self._chain_answer("hybrid_prediction", X)

    def _handle_distributed_connections(self, probs, self_attn_weights, input_ids, agreement):
        self._check("peer_menu")
        return probs if self.chain_rows is None else np.array(self.chain_rows, dtype=float, copy=True)

    def evaluate_mlp_performance(self, X, y, label_map, k=5, seed=42):
        self._check("evaluate_mlp_performance")
        self.evaluated = (X, y, label_map)


class Manager(Veskarim.PipelinePredictionManager):
    """A manager whose regular flow is a recorded stand-in."""

    regular_answer = "records"
    attention_leads = False

    def _check_for_transformer_sequences(self, sequence_inputs, min_seq_len=3, min_samples=10, min_QVR=0.5,
                                         min_anisotropy=0.5):
        return self.attention_leads

    simple_answer = ("work", 0.72)

    def simple_pass_prediction(self, pipeline, **kw):
        self.simple_calls = getattr(self, "simple_calls", []) + [kw]
        return self.simple_answer

    def regular_prediction_method(self, **kw):
        self.regular_calls = getattr(self, "regular_calls", []) + [kw]
        if self.regular_answer == "raise":
            raise RuntimeError("regular flow failed too")
        if self.regular_answer == "empty":
            return []
        return [{"predicted": "work", "confidence": 0.66, "title": "x"}]


@pytest.fixture
def pipe():
    return StandIn()


@pytest.fixture
def manager(places, pipe):
    (places["cwd"] / "labels.csv").write_text("title,label\nmail,work\ncoffee,break\nstandup,meeting\n")
    return Manager(pipe)
