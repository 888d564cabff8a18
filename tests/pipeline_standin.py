"""A stand-in pipeline for the components that reach the pipeline by attribute:
the models it holds (attention classifier, dense networks, recurrent engine)
are small Python objects that return fixed rows and record their calls; its
TF-IDF vectoriser is scikit-learn's, fitted on a few window titles."""
import numpy as np
from sklearn.feature_extraction.text import TfidfVectorizer

TITLES = ["Inbox - Mail", "Quarterly report - Excel", "YouTube - music video", "Team meeting - Zoom",
          "Pull request review - GitHub", "Lunch menu - Browser", "Sprint planning - Jira", "News - Browser"]


class StandInTransformer:
    """Returns the given class rows and attention weights from every forward pass."""

    def __init__(self, probs, attn, qvr=0.3):
        self.probs = np.asarray(probs, dtype=float)
        self.attn = np.asarray(attn, dtype=float)
        self.output = np.zeros((8, self.probs.shape[1]))
        self.qvr = qvr
        self.calls = []

    def QVR_Encoder(self, x):
        self.calls.append(("QVR_Encoder", x))
        return self.qvr

    def forward(self, input_ids, QVR=None, embedded=False):
        self.calls.append(("forward", input_ids, QVR, embedded))
        return self.probs, self.attn


class StandInDense:
    """Returns the given class rows; prints the validation line when labels are given."""

    def __init__(self, probs, pred_counts=(1.0, 1.0, 1.0)):
        self.probs = np.asarray(probs, dtype=float)
        self.pred_counts = None if pred_counts is None else np.asarray(pred_counts, dtype=float)
        self.calls = []

    def forward(self, x, y=None):
        self.calls.append((x, y))
        if y is not None:
            print("[=] MLP Forward validation score: | loss: 0.0000 | Acc: 100.00%")
        return self.probs


class StandInEngine:
    """An LSTM engine answering from a list of reports (one per call, cycling)."""

    def __init__(self, reports, residual_std=0.25):
        self.reports = list(reports)
        self.residual_std = residual_std
        self.calls = []

    def predict(self, x_seq, label_bins=None, confidence_level=0.9):
        self.calls.append((np.array(x_seq), label_bins))
        r = self.reports[(len(self.calls) - 1) % len(self.reports)]
        if isinstance(r, BaseException):
            raise r
        return r


def cosine(a, b):
    a = np.asarray(a, dtype=float).ravel()
    b = np.asarray(b, dtype=float).ravel()
    if a.shape != b.shape:
        return 0.1
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-12))


class StandInPipeline:
    """The attributes and operations of the pipeline that the ensemble, the node
    registry and the explanation module read."""

    def __init__(self, trans=None, mlp=None, attn=None, classes=("work", "break", "meeting")):
        rng = np.random.default_rng(0)
        n, c = 4, len(classes)
        trans = rng.dirichlet(np.ones(c), n) if trans is None else trans
        mlp = rng.dirichlet(np.ones(c), n) if mlp is None else mlp
        attn = rng.dirichlet(np.ones(5), (np.shape(trans)[0], 2, 5)) if attn is None else attn
        self.model2 = StandInTransformer(trans, attn)
        self.model3 = StandInDense(mlp)
        self.mlp = StandInDense(mlp)
        self.lstm_engine = None
        self.cache = {}
        self.confidence_threshold = 0.45
        self.texts = [f"title {i}" for i in range(np.shape(trans)[0])]
        self.show_explainability_details = True
        self.use_transformer = True
        self.autonomous = False
        self.tfidf = TfidfVectorizer(max_features=70).fit(TITLES)
        self.reverse_map = dict(enumerate(classes))
        self.agreement = False
        self.final_conf_score = 0.0
        self.temperature = 1.0
        self.qvr_score = 0.0
        self.anisotropy = 0.0
        self.similarity = None  # a fixed answer of cosine_similarity, when set
        self.qvr_inputs = []

    def QVR_Encoder(self, x):
        self.qvr_inputs.append(np.array(x))
        return self.qvr_score

    def anisotropy_measurement(self, x):
        return self.anisotropy

    def cosine_similarity(self, a, b):
        return cosine(a, b) if self.similarity is None else self.similarity

    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        return len(self.reverse_map)
