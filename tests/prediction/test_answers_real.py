"""The answers of the library's own trained pipeline, end to end on the flows'
window titles (tests/data/flows_titles.csv): a remembered answer serves only
its own text, the same text gets the same rows from every road whatever was
asked before, on one thread or eight, and a new process with the same memory
name answers as the trained one did."""
import concurrent.futures
import contextlib
import gzip
import io
import json
import os
import pathlib
import shutil
import sqlite3

import numpy as np
import pytest

import Veskarim
from predhelp import DATA, FLOWS_LABELS, FLOWS_TEXTS, needs_training_hook

pytestmark = needs_training_hook

CLASSES = sorted(set(FLOWS_LABELS))
INDEX = [CLASSES.index(label) for label in FLOWS_LABELS]
DATASET = list(zip(FLOWS_TEXTS, FLOWS_LABELS))
# Titles the pipeline was not trained on.
HELD_OUT = ["refactor the parser tests in vim", "unread mail in the outlook inbox", "zoom call about the agenda",
            "lunch and spotify music", "git commit of the build fix", "forward the email to the team",
            "weekly sync meeting on teams", "youtube news during the coffee break"]
# The first title of each activity.
FIRSTS = [FLOWS_TEXTS[FLOWS_LABELS.index(c)] for c in CLASSES]
NAME = "answers"


def same(a, b):
    """The same rows: equal to the rounding of the products, which may block a
    batch of another size differently (a difference of about 1e-17)."""
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.allclose(a, b, rtol=0, atol=1e-12)


def quiet(f, *a, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*a, **kw)


def trained(name=NAME, texts=FLOWS_TEXTS, labels=FLOWS_LABELS):
    p = Veskarim.IntegratedPipeline(memory_name=name)
    p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = 150, 3, 3
    p.autonomous = True
    classes = sorted(set(labels))
    quiet(p.train, list(texts), [classes.index(label) for label in labels])
    quiet(p.transformer_utilities, datasets=list(zip(texts, labels)), rules=[])
    return p


@pytest.fixture(scope="module")
def xdg(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        d = tmp_path_factory.mktemp("xdg")
        mp.setenv("XDG_DATA_HOME", str(d))
        yield d


@pytest.fixture(scope="module")
def pipe(xdg):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(xdg))
        yield trained()


@pytest.fixture
def p(pipe, xdg, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(xdg))
    pipe.memory = {}
    return pipe


def batch_rows(p, texts):
    return quiet(p.prediction_batch, list(texts))


def one_at_a_time(p, texts):
    return np.vstack([batch_rows(p, [t]) for t in texts])


def fresh_rows(p, texts):
    """Each text's row from the models alone (nothing remembered)."""
    out = []
    for t in texts:
        p.memory = {}
        out.append(batch_rows(p, [t])[0])
    p.memory = {}
    return np.vstack(out)


@pytest.mark.parametrize("first", FIRSTS)
def test_a_remembered_answer_serves_only_its_own_text(p, first):
    others = [t for t, label in zip(FLOWS_TEXTS, FLOWS_LABELS) if label != FLOWS_LABELS[FLOWS_TEXTS.index(first)]]
    alone = fresh_rows(p, others)
    for other, want in zip(others, alone):
        p.memory = {}
        batch_rows(p, [first])
        assert same(batch_rows(p, [other])[0], want), other
    p.memory = {}
    row = batch_rows(p, [first])
    assert same(batch_rows(p, [first]), row)  # its own text gets it back


def roads(p):
    """Each road's rows for every title, as a user calls it."""
    def proba(texts):
        ids = np.array([p.encode(t, p.vocab) for t in texts])
        X = p.tfidf.transform(texts).toarray()
        return np.vstack([quiet(p.predict_proba, ids[k:k + 1], X[k:k + 1]) for k in range(len(texts))])

    return {
        "mlp_predict": lambda texts: quiet(p.mlp_predict, texts),
        "prediction_batch": lambda texts: batch_rows(p, texts),
        "one text at a time": lambda texts: one_at_a_time(p, texts),
        "predict_single": lambda texts: np.vstack([quiet(p.predict_single, t)["probabilities"] for t in texts]),
        "predict_proba": proba,
    }


@pytest.mark.parametrize("road", ["mlp_predict", "prediction_batch", "one text at a time", "predict_single",
                                  "predict_proba"])
def test_every_road_gives_the_same_rows_twice(p, road):
    rows = roads(p)[road]
    # predict_single waits for the batcher's window per text: fewer texts.
    texts = FIRSTS + HELD_OUT if road == "predict_single" else FLOWS_TEXTS + HELD_OUT
    first = rows(texts)
    assert first.shape == (len(texts), len(CLASSES)) and np.isfinite(first).all()
    assert same(rows(texts), first)
    assert same(rows(texts[::-1]), first[::-1])  # whatever was asked before


def test_the_rows_never_depend_on_the_peer_registry_rate_bucket(p):
    """A query the models disagree on goes to the agent's in-device peer, whose
    admission runs through the node registry: its rows are the same whether the
    registry's rate bucket is empty or full."""
    texts = FLOWS_TEXTS + HELD_OUT
    agent = p.distribution
    registry = agent.query_node
    clock = registry._rate_limiter._set_clock
    try:
        clock(1_000_000.0)  # no token comes back while the bucket is empty
        for _ in range(40):
            quiet(registry._establish_peer_nodes, agent.temporary_agent_id)
        empty = roads(p)["predict_proba"](texts)
        p.memory = {}
        clock(1_000_000.0 + 3600.0)  # a full bucket again
        assert same(roads(p)["predict_proba"](texts), empty)
    finally:
        clock(None)

def test_single_texts_agree_with_the_batch_of_one(p):
    texts = FLOWS_TEXTS + HELD_OUT
    want = fresh_rows(p, texts)
    assert same(one_at_a_time(p, texts), want)
    p.memory = {}
    assert same(roads(p)["predict_single"](texts), want)


@pytest.mark.parametrize("road", ["prediction_batch", "predict_single"])
def test_eight_threads_give_the_rows_of_one(p, road):
    texts = (FIRSTS + HELD_OUT) * 3
    rows = roads(p)["one text at a time" if road == "prediction_batch" else road]
    want = rows(texts)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda t: rows([t])[0], texts))
    assert same(np.vstack(got), want)


def test_a_pipeline_of_other_classes_never_answers_from_a_shared_memory_name(p, xdg):
    batch_rows(p, [FIRSTS[0]])  # the four-class pipeline remembers an answer under NAME
    pair = [(t, label) for t, label in DATASET if label in CLASSES[:2]]
    other = trained(NAME, [t for t, _ in pair], [label for _, label in pair])
    assert other.memory and other.memory.get("TW")  # read back from the store
    got = batch_rows(other, [FIRSTS[0]])
    other.memory = {}
    assert got.shape == (1, 2) and same(got, batch_rows(other, [FIRSTS[0]]))


# ---- restart ------------------------------------------------------------------------------------

RESTORE = """
import contextlib, io, json
import Veskarim
p = Veskarim.IntegratedPipeline(memory_name=NAME)
p.autonomous = True
SETTINGS
p.freeze_learning = True  # load what training stored instead of training again
with contextlib.redirect_stdout(io.StringIO()) as out:
    p.transformer_utilities(datasets=[tuple(d) for d in DATASET], rules=[])
rows = {"attention": list(p.model2.output.shape)}
try:
    with contextlib.redirect_stdout(io.StringIO()):
        rows["mlp_predict"] = p.mlp_predict(TEXTS).tolist()
        rows["prediction_batch"] = p.prediction_batch(TEXTS).tolist()
        rows["predict_single"] = [list(p.predict_single(t)["probabilities"]) for t in TEXTS]
        m = Veskarim.PipelinePredictionManager(p, label_csv=LABEL_CSV)
        for flow in ("regular", "advanced"):
            if flow == "regular":
                records = m.regular_prediction_method(HELD, m.label_map, RULES)
            else:
                records = m.advanced_prediction_method(titles=HELD, label_map=m.label_map, rules=RULES)[0]
            rows[flow] = [(r["predicted"], r["confidence"]) for r in records]
except RuntimeError as e:
    rows["error"] = str(e)
print(json.dumps({"rows": rows, "printed": out.getvalue()}))
"""


def restored(run_python, xdg, name=NAME, settings=""):
    code = RESTORE.replace("NAME", repr(name)).replace("SETTINGS", settings)
    code = code.replace("DATASET", repr(DATASET)).replace("TEXTS", repr(HELD_OUT + FLOWS_TEXTS))
    code = code.replace("LABEL_CSV", repr(str(DATA / "flows_titles.csv"))).replace("HELD", repr(HELD_OUT))
    code = code.replace("RULES", repr(FLOW_RULES))
    r = run_python(code, env={"XDG_DATA_HOME": str(xdg)})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def test_a_new_process_answers_every_title_as_before(p, xdg, run_python):
    texts = HELD_OUT + FLOWS_TEXTS
    before = {"mlp_predict": quiet(p.mlp_predict, texts), "prediction_batch": batch_rows(p, texts),
              "predict_single": roads(p)["predict_single"](texts)}
    m = quiet(Veskarim.PipelinePredictionManager, p, label_csv=str(DATA / "flows_titles.csv"))
    flows = {flow: flow_answers(m, flow) for flow in ("regular", "advanced")}
    # What training stores (again: another test's pipeline trained under the same name).
    quiet(p.storage.save_weights, NAME, model_type="Pipeline")
    got = restored(run_python, xdg)
    assert "[=] All Weights loaded for answers" in got["printed"]
    for road, rows in before.items():
        assert same(np.array(got["rows"][road]), rows), road
    for flow, answers in flows.items():
        assert same_answers([tuple(a) for a in got["rows"][flow]], answers), flow


REGULAR = """
import contextlib, io, json
import Veskarim
p = Veskarim.IntegratedPipeline(memory_name=NAME)
p.autonomous = True
p.freeze_learning = True
with contextlib.redirect_stdout(io.StringIO()):
    p.transformer_utilities(datasets=[tuple(d) for d in DATASET], rules=[])
    m = Veskarim.PipelinePredictionManager(p, label_csv=LABEL_CSV)
with contextlib.redirect_stdout(io.StringIO()) as out:
    records = m.regular_prediction_method(TITLES, m.label_map, RULES, show_proba=True)
print(json.dumps({"records": records, "printed": out.getvalue()}))
"""


def test_the_regular_flow_on_one_thread_and_on_four_gives_the_same_records_and_lines(p, xdg, run_python):
    # On one thread the flow runs every step on the calling thread; on more, the
    # attention pass runs beside the dense network's and the report beside the
    # records. Both give the same records and print the same lines.
    quiet(p.storage.save_weights, NAME, model_type="Pipeline")
    titles = HELD_OUT + FLOWS_TEXTS + [(t, label) for t, label in DATASET[::3]]
    code = REGULAR.replace("NAME", repr(NAME)).replace("DATASET", repr(DATASET))
    code = code.replace("LABEL_CSV", repr(str(DATA / "flows_titles.csv"))).replace("TITLES", repr(titles))
    code = code.replace("RULES", repr(FLOW_RULES))
    runs = {}
    for threads in ("1", "4"):
        r = run_python(code, env={"XDG_DATA_HOME": str(xdg), "OPENBLAS_NUM_THREADS": threads})
        assert r.returncode == 0, r.stderr
        runs[threads] = json.loads(r.stdout.splitlines()[-1])
    one, four = runs["1"], runs["4"]
    assert len(one["records"]) == len(titles) and "HYBRID PREDICTION RESULTS" in one["printed"]
    assert four["printed"] == one["printed"]
    for a, b in zip(one["records"], four["records"]):
        assert sorted(a) == sorted(b)
        for key, value in a.items():
            if key.endswith("confidence"):
                assert abs(b[key] - value) <= 1e-12, key
            elif key.endswith("predictions") and isinstance(value, list):
                assert [t["label"] for t in b[key]] == [t["label"] for t in value], key
                assert np.allclose([t["confidence"] for t in b[key]], [t["confidence"] for t in value],
                                   rtol=0, atol=1e-12), key
            else:
                assert b[key] == value, key


def test_a_store_written_before_the_prediction_state_still_loads(tmp_path, run_python):
    """A store file written before the weight snapshot held the prediction state
    (a pipeline with transformer_d_model 8 and 2 heads, memory name "older",
    trained on the flows' titles): its recurrent and attention weights load,
    and the dense network it never held is reported untrained instead of used."""
    home = tmp_path / "xdg"
    (home / "Veskarim").mkdir(parents=True)
    db = home / "Veskarim" / "activity_log.db"
    with gzip.open(DATA / "store_before_prediction_state.db.gz") as src, open(db, "wb") as dst:
        shutil.copyfileobj(src, dst)
    os.chmod(db, 0o600)
    got = restored(run_python, home, "older", "p.transformer_d_model = 8; p.transformer_heads = 2")
    assert "[=] All Weights loaded for older" in got["printed"]
    assert got["rows"]["attention"] == [8, len(CLASSES)]
    assert "has not been trained" in got["rows"]["error"]


def weight_row(xdg, name):
    con = sqlite3.connect(os.path.join(xdg, "Veskarim", "activity_log.db"))
    try:
        return con, con.execute("SELECT id, weights FROM weight_storage WHERE memory_name = ? AND is_active = 1 "
                                "AND model_type = 'Pipeline'", (name,)).fetchone()
    except BaseException:
        con.close()
        raise


@pytest.mark.parametrize("damage, message", [
    (lambda s: s["tfidf"]["idf"].__setitem__(0, -1.0), "idf weights must be finite and positive"),
    (lambda s: s["tfidf"]["terms"].reverse(), "terms must be distinct, non-empty and sorted"),
    (lambda s: s.__setitem__("dense_network", s["dense_network"][:-1]), "odd number of hexadecimal digits"),
    (lambda s: s.__setitem__("dense_network", s["dense_network"][:40]), ""),
    (lambda s: s["vocab"].__setitem__("code", "seven"), "token ids must be integers"),
    (lambda s: s.__setitem__("reverse_map", {"0": "break"}), "list of [key, value] pairs"),
    (lambda s: s.__setitem__("confidence_threshold", "high"), "must be a finite number"),
    (lambda s: s.__setitem__("label_bins", [["Low", "none", 0.5]]), "label_bins must be a list of [label, low, high]"),
])
def test_a_damaged_prediction_state_changes_nothing(p, xdg, capsys, damage, message):
    quiet(p.storage.save_weights, "damaged", model_type="Pipeline")
    con, (rowid, text) = weight_row(str(xdg), "damaged")
    try:
        snap = json.loads(text)
        damage(snap)
        con.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (json.dumps(snap), rowid))
        con.commit()
    finally:
        con.close()
    before = (quiet(p.mlp_predict, HELD_OUT), dict(p.vocab), list(p.tfidf.get_feature_names_out()), p.model3,
              dict(p.reverse_map), p.confidence_threshold, p.cache.get("label_bins"))
    capsys.readouterr()
    p.storage.load_weights("damaged")
    out = capsys.readouterr().out
    (line,) = [x for x in out.splitlines() if x.startswith("[!] Cant load any Weights due to: ")]
    assert message in line
    after = (quiet(p.mlp_predict, HELD_OUT), dict(p.vocab), list(p.tfidf.get_feature_names_out()), p.model3,
             dict(p.reverse_map), p.confidence_threshold, p.cache.get("label_bins"))
    assert same(after[0], before[0]) and after[1:] == before[1:]


@pytest.mark.parametrize("text", FLOWS_TEXTS[:4] + HELD_OUT[:4])
def test_the_probability_memory_answers_a_repeat_as_the_models_did(p, text):
    proba = roads(p)["predict_proba"]
    first = proba([text])
    assert p.memory.get("TP")  # the repeat is answered with the memory present
    assert same(proba([text]), first) and same(batch_rows(p, [text]), batch_rows(p, [text]))


class Weighing(Veskarim.PipelinePredictionManager):
    """A manager whose advanced prediction always weighs the models together
    (the ensemble step of its records), whatever its signals say."""

    def _compute_need_ensemble_method(self, *a, **kw):
        return True


FLOW_RULES = [tuple(r) for r in json.loads((DATA / "flows_rules.json").read_text())]


def flow_answers(m, flow, titles=HELD_OUT):
    if flow == "regular":
        records = quiet(m.regular_prediction_method, titles, m.label_map, FLOW_RULES)
    else:
        records = quiet(m.advanced_prediction_method, titles=titles, label_map=m.label_map, rules=FLOW_RULES)[0]
    return [(r["predicted"], r["confidence"]) for r in records]


def same_answers(a, b):
    return [x for x, _ in a] == [x for x, _ in b] and np.allclose([c for _, c in a], [c for _, c in b],
                                                                  rtol=0, atol=1e-12)


@pytest.mark.parametrize("flow, manager", [("regular", Veskarim.PipelinePredictionManager),
                                           ("advanced", Veskarim.PipelinePredictionManager),
                                           ("advanced", Weighing)], ids=["regular", "advanced", "advanced weighing"])
def test_the_flows_give_the_same_answers_twice(p, monkeypatch, flow, manager):
    monkeypatch.setattr("builtins.input", lambda *a: pytest.fail("the flow asked at the console"))
    m = quiet(manager, p, label_csv=str(DATA / "flows_titles.csv"))
    first = flow_answers(m, flow)
    assert len(first) == len(HELD_OUT) and all(label in m.label_map for label, _ in first)
    # The recurrent model's bins outlive the call: the next one weighs it too.
    assert {"label_bins", "lstm_result"} <= set(p.cache)
    assert same_answers(flow_answers(m, flow), first)


@pytest.mark.parametrize("flow", ["regular", "advanced"])
def test_the_flows_on_eight_threads_give_the_answers_of_one(p, monkeypatch, flow):
    monkeypatch.setattr("builtins.input", lambda *a: pytest.fail("the flow asked at the console"))
    m = quiet(Weighing, p, label_csv=str(DATA / "flows_titles.csv"))
    titles = [HELD_OUT[k::2] for k in range(2)] * 4
    want = [flow_answers(m, flow, t) for t in titles[:2]]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda t: flow_answers(m, flow, t), titles))
    for k, answers in enumerate(got):
        assert same_answers(answers, want[k % 2]), k
