"""The memory-augmented flow: the pipeline's knn_tf kept per setting, trained
on one-hot rows of the training split, then asked for the class of the
validation rows; its refusals and input conversions."""
import numpy as np
import pytest

import Veskarim
from predhelp import places  # noqa: F401 (fixture)

LABELS = {"break": 0, "code": 1, "mail": 2}


class KnnPipe:
    """The pipeline settings and operations the memory-augmented flow uses."""

    def __init__(self):
        self.error_decay = 0.85
        self.confidence_threshold = 0.45
        self.vocab_size = 50
        self.transformer_d_model = 8
        self.transformer_heads = 2
        self.transformer_training_epochs = 3
        self.memory_capacity = 64
        self.memory_k = 2
        self.model2 = None
        self.knn_tf = None
        self.qvr_inputs = []

    def _get_num_classes(self, label_map=None, mlp_probs=None):
        return 3

    def QVR_Encoder(self, x):
        self.qvr_inputs.append(np.asarray(x).copy())
        return 0.9

    def _features_to_sequence(self, X_provided, d_model=None, min_seq_len=2):
        x = np.asarray(X_provided, dtype=float)
        width = self.transformer_d_model
        reps = -(-2 * width // max(x.shape[1], 1))
        return np.tile(x, (1, reps))[:, : 2 * width].reshape(len(x), 2, width)


def separable(n=30, seed=0):
    rng = np.random.default_rng(seed)
    y = np.arange(n) % 3
    X = rng.normal(scale=0.3, size=(n, 6))
    X[np.arange(n), y] += 3.0
    return X, y


@pytest.fixture
def knn(places):
    (places["cwd"] / "labels.csv").write_text("title,label\na,break\nb,code\nc,mail\n")
    pipe = KnnPipe()
    return Veskarim.PipelinePredictionManager(pipe), pipe


def test_trained_model_is_kept_and_used_for_inference(knn, capsys):
    m, pipe = knn
    X, y = separable()
    losses, accs, none = m.knn_forward_inference(X, y, LABELS, training=True)
    assert none is None and len(losses) == len(accs) == 3
    model = pipe.knn_tf
    assert isinstance(model, Veskarim.KNNAugmentedTransformer) and isinstance(pipe.model2, Veskarim.Transformer)
    probs, attn, label = m.knn_forward_inference(X, y, LABELS)
    assert pipe.knn_tf is model
    _, X_val, _, _ = m._prepare_train_val_split(X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)
    assert probs.shape == (len(X_val), 3) and attn.shape[0] == len(X_val)
    mean = probs.mean(axis=0)
    assert label == list(LABELS)[int(mean.argmax())]
    out = capsys.readouterr().out
    assert f"[=] kNN Augmented Transformer Prediction: {label} with probability {mean.max():.2%}" in out
    # the QVR score is measured on the validation rows standardised with the training statistics
    X_train, X_val, _, _ = m._prepare_train_val_split(X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)
    expect = (X_val - X_train.mean(axis=0)) / (X_train.std(axis=0) + 1e-8)
    np.testing.assert_allclose(pipe.qvr_inputs[-1], expect)
    # without a label map the rows come back unnamed
    probs2, _, none = m.knn_forward_inference(X, y, None)
    assert none is None and probs2.shape == probs.shape
    assert "[⚠️] > label_map is None, returning kNN Transformer probabilities without any label mapping..." in (
        capsys.readouterr().out)


def test_rows_asked_about_are_read_under_the_training_rows_statistics(knn, capsys):
    # Another batch has other column statistics (and a column without spread in
    # its own share would be scaled by 1e8): the model reads it as it learned.
    m, pipe = knn
    X, y = separable()
    m.knn_forward_inference(X, y, LABELS, training=True)
    split = dict(min_val_per_class=5, min_frac=0.1, max_frac=0.3)
    X_train = m._prepare_train_val_split(X, y, **split)[0]
    X2, y2 = separable(seed=1)
    X2 = 3.0 * X2 + 1.0
    X2[:, 5] = 0.0
    _, X2_val, _, _ = m._prepare_train_val_split(X2, y2, **split)
    X2[np.isin(X2, X2_val).all(axis=1), 5] = 1.0  # spread in the asked-about share only
    probs, _, _ = m.knn_forward_inference(X2, y2, LABELS)
    _, X2_val, _, _ = m._prepare_train_val_split(X2, y2, **split)
    expect = (X2_val - X_train.mean(axis=0)) / (X_train.std(axis=0) + 1e-8)
    np.testing.assert_allclose(pipe.qvr_inputs[-1], expect)
    assert np.abs(pipe.qvr_inputs[-1]).max() < 1e3
    seq = pipe._features_to_sequence(expect)
    own = pipe.knn_tf.forward(seq, QVR=0.9, embedded=True, training=False)[0]
    np.testing.assert_allclose(probs, own, rtol=1e-10)


def test_new_settings_build_a_new_untrained_model(knn, capsys):
    m, pipe = knn
    X, y = separable()
    m.knn_forward_inference(X, y, LABELS, training=True)
    first = pipe.knn_tf
    assert m.knn_forward_inference(X, y, LABELS, memory_metric="cosine") == ([], [], None)
    assert pipe.knn_tf is not first
    assert "has not been trained yet" in capsys.readouterr().out


@pytest.mark.parametrize("case, X, y, text", [
    ("untrained", separable()[0], separable()[1], "the memory-augmented classifier has not been trained yet"),
    ("missing X", None, np.zeros(5), "[!] Some Sample is None or missing!"),
    ("summarised print", "[1. 2. ... 9. 10.]", "[0 1 ... 0 1]", "X is a summarised array print"),
    ("summarised texts", np.array(["[1. 2.", "...", "9.]"]), np.array(["0", "1", "2"]), "X is a summarised array print"),
    ("no rows", np.zeros((0, 70)), np.zeros(0), "X has no values (shape (0, 70))"),
    ("labels outside the classes", separable()[0], separable()[1] + 5, "class label 7 is outside the 3 classes of the model"),
])
def test_refusals_print_the_error_and_answer_empty(knn, capsys, case, X, y, text):
    m, pipe = knn
    assert m.knn_forward_inference(X, y, LABELS, training=case == "labels outside the classes") == ([], [], None)
    printed = capsys.readouterr()
    assert "[>] Error initating kNN forward Inference: " + text in printed.out
    assert text in printed.err  # the traceback
    assert isinstance(pipe.knn_tf, Veskarim.KNNAugmentedTransformer)


def test_text_input_is_read_as_its_numbers(knn, capsys):
    m, pipe = knn
    X = " ".join(str(float(v)) for v in range(12))
    y = "[" + " ".join(str(v % 3) for v in range(12)) + "]"
    losses, accs, _ = m.knn_forward_inference(X, y, LABELS, training=True)
    assert losses is None or len(losses) == 3
    # twelve numbers, one feature each: the training rows are the split's share of them
    assert "Only" not in capsys.readouterr().out


@pytest.mark.parametrize("rows, warned", [(4, True), (5, False)])
def test_few_rows_warn(knn, capsys, rows, warned):
    m, _ = knn
    X, y = separable(rows)
    m.knn_forward_inference(X, y, LABELS, training=True)
    line = f"[⚠️] Warning: Only {rows} samples provided. Consider providing more samples for better prediction accuracy!"
    assert (line in capsys.readouterr().out) is warned


def test_vocabulary_size_unset_reaches_the_caller(knn):
    m, pipe = knn
    pipe.vocab_size = None
    with pytest.raises(TypeError):
        m.knn_forward_inference(*separable(), LABELS)


def test_calls_from_many_threads_each_answer_whole(knn, capsys):
    # The flow runs without holding the host's lock between its steps: calls on
    # one manager from several threads at once, training and asking mixed, each
    # give a whole answer, and what a training call taught stays the kept
    # model's.
    import threading

    m, pipe = knn
    X, y = separable()
    m.knn_forward_inference(X, y, LABELS, training=True)
    model = pipe.knn_tf
    answers, errors = [], []

    def call(k):
        try:
            answers.append(m.knn_forward_inference(X, y, LABELS, training=k % 3 == 0))
        except BaseException as e:  # noqa: BLE001 - any escape is the failure
            errors.append(e)

    threads = [threading.Thread(target=call, args=(k,)) for k in range(9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and len(answers) == 9
    assert pipe.knn_tf is model
    for first, second, third in answers:
        if third is None:  # a training call
            assert len(first) == len(second) == 3
        else:
            assert third in LABELS and first.shape[1] == 3
    assert "Error initating kNN forward Inference" not in capsys.readouterr().out
