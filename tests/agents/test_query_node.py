"""QueryNode: the node table and trust scores, admission of a local component (rate
limit, identification, agreement, safety, activation) and its stored table, on a real
store file."""
import json
import os
import re
import sqlite3
import threading

import pytest

import Veskarim
from pipeline_standin import StandInPipeline


@pytest.fixture
def master():
    return StandInPipeline()


@pytest.fixture
def store(master, capsys):
    s = Veskarim.ModelStorage(master, "agent_memory")
    capsys.readouterr()
    return s


@pytest.fixture
def reg(master, store, capsys):
    q = Veskarim.QueryNode(master, "agent_memory", store)
    capsys.readouterr()
    return q


STORE_LOCATION = ("Running as script, path: ", "Looking for database at: ", "Database exists: ")


def lines(capsys):
    """The printed lines without the store's location lines."""
    return [x for x in capsys.readouterr().out.splitlines() if not x.startswith(STORE_LOCATION)]


def node_rows(name="agent_memory"):
    con = sqlite3.connect(os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db"))
    try:
        return con.execute("SELECT node_data, node_id, is_active FROM node_storage WHERE memory_name = ? "
                           "ORDER BY id", (name,)).fetchall()
    finally:
        con.close()


NODE = "PredictEnsemble"


def test_first_admission_prints_its_lines_in_order(reg, capsys):
    assert reg._establish_node_connection(NODE) is True
    i = str(id(NODE))
    assert lines(capsys) == [
        f"[||] Identifying node {i} with Master node memory: agent_memory",
        f"[-] Node {i} is NOT identified with the Master node",
        f"✅ Node {i} added to QueryNode",
        f"[=] Evaluating node {i} || Master Node memory: agent_memory || agreement: False",
        f"[✅] Node {i} is in agreement with the Master node (trust=1.00)",
        f"[🛡️] Safety check for node {i}: safety_value=2.000, trust=1.00",
        f"✅ Node {i} passed the safety check",
        f"[🔗] Node {i} successfully connected to the Master node",
        "== Connection Evaluation Summary ==",
        f"[=] Node {i}",
        "[=] agreement: True",
        "[=] safety: True || permission: True",
        "[=] trust: 1.00",
        f"[✅] Node {i} connected and can interact",
        f"🚀 Node {i} is now active with the Master node",
        "[||] Node data dictionary saved!",
        f"[💾] Node {i} memory saved to storage!",
    ]
    assert reg.nodes == {id(NODE): NODE} and reg._trust_scores == {id(NODE): 1.0}
    ((data, node_id, active),) = node_rows()
    assert json.loads(data) == {str(id(NODE)): NODE} and node_id == str(id(NODE)) and active == 1
    assert reg.safety_check_value == pytest.approx(2.00001) and reg.agreement_threshold == pytest.approx(0.725)


def test_second_admission_identifies_by_value(reg, capsys):
    reg._establish_node_connection(NODE)
    other = "".join(["Predict", "Ensemble"])  # an equal text, another object
    assert other is not NODE
    capsys.readouterr()
    assert reg._establish_node_connection(other) is True
    out = lines(capsys)
    assert out[1] == f"✅ Node {id(NODE)} is already identified with the Master node"
    assert reg.safety_check_value == pytest.approx(1.00001) and len(reg.nodes) == 1
    assert [r[2] for r in node_rows()] == [0, 1]


def test_rate_limit_refuses_the_thirty_first_attempt(reg, capsys):
    for _ in range(30):
        assert reg._establish_node_connection(NODE) is True
    capsys.readouterr()
    assert reg._establish_node_connection(NODE) is False
    i = id(NODE)
    assert lines(capsys) == [f"[⏱️] Node {i} rate-limited — too many connection attempts, rejecting",
                             f"[-] Node {i} cannot interact",
                             f"[-] Node {i} cannot be activated due to lack of permission",
                             "[||] Node data dictionary saved!", f"[💾] Node {i} memory saved to storage!"]
    assert reg._trust_scores[i] == 1.0 and len(node_rows()) == 31


@pytest.mark.parametrize("known,fcs,temp,trust,removed", [
    (True, 0.1, 0.1, 0.25, True),     # safety value 0.20001 < 0.225 and trust < 0.3
    (True, 0.1, 0.1, 0.3, False),
    (False, 0.9, 0.05, 0.25, True),   # a new node: 0.15001
])
def test_failed_safety_check_and_removal(reg, master, capsys, known, fcs, temp, trust, removed):
    node = object()
    if known:
        reg._add_node(node)
    reg._adjust_trust(id(node), trust - 1.0)
    master.final_conf_score, master.temperature = fcs, temp
    master.confidence_threshold = 0.45
    reg._identify_node(node)
    capsys.readouterr()
    assert reg._node_safety_check(node) is False
    out = lines(capsys)
    assert out[1] == f"[-] Node {id(node)} failed the safety check"
    assert (f"[🗑️] Node {id(node)} removed from Nodes population" in out) is (removed and known)
    assert (f"[⚠️] Node {id(node)} is considered unsafe and will be removed" in out) is removed


def test_refusals_lower_trust_and_permits_raise_it(reg, master):
    node = object()
    master.confidence_threshold = 5.0  # no safety check passes; agreement needs trust above 5
    for _ in range(5):
        reg._connect_with_node(node)
    assert reg._trust_scores[id(node)] == pytest.approx(0.25) and reg.permission is False
    master.confidence_threshold = 0.45
    assert reg._connect_with_node(node) is True
    assert reg._trust_scores[id(node)] == pytest.approx(0.30)


@pytest.mark.parametrize("delta,want", [(-0.15, 0.85), (0.05, 1.0), (-2, 0.0), (2, 1.0)])
def test_adjust_trust_clips(reg, delta, want):
    reg._adjust_trust(7, delta)
    assert reg._trust_scores[7] == pytest.approx(want)


def test_table_bound_evicts_the_least_trusted(master, store, capsys):
    reg = Veskarim.QueryNode(master, "agent_memory", store, max_nodes=2)
    a, b, c = object(), object(), object()
    reg._add_node(a)
    reg._add_node(b)
    reg._adjust_trust(id(a), 0.05)
    reg._adjust_trust(id(b), -0.15)
    capsys.readouterr()
    reg._add_node(c)
    assert list(reg.nodes) == [id(a), id(c)]
    assert lines(capsys)[0] == f"[=] Evicted least-trusted node {id(b)} to stay under max_nodes=2"
    reg2 = Veskarim.QueryNode(master, "other", store, max_nodes=2)
    for n in (a, b, c):
        reg2._add_node(n)
    assert list(reg2.nodes) == [id(b), id(c)]  # equal trust: the oldest goes


def test_add_twice_keeps_one_entry(reg, capsys):
    n = object()
    assert reg._add_node(n) == reg._add_node(n) == id(n)
    assert len(reg.nodes) == 1 and lines(capsys) == [f"✅ Node {id(n)} added to QueryNode"] * 2
    assert reg._remove_node(object()) is False and len(reg.nodes) == 1


def test_stats(reg):
    assert reg.get_stats() == {"total_nodes": 0, "max_nodes": 1000, "avg_trust": 1.0, "low_trust_nodes": 0}
    reg._adjust_trust(1, 0.0)
    reg._adjust_trust(2, -0.75)
    reg._adjust_trust(3, -0.7)
    stats = reg.get_stats()
    assert stats["avg_trust"] == pytest.approx((1.0 + 0.25 + 0.3) / 3) and stats["low_trust_nodes"] == 1


def test_activation_reports_the_permission(reg, capsys):
    reg.permission = True
    assert reg._node_activation("anything") is True
    reg.permission = False
    assert reg._node_activation("anything") is False
    assert lines(capsys)[-1].endswith(" cannot be activated due to lack of permission")


def test_restored_table(master, store, capsys):
    store.save_model_dict("agent_memory", {"a": 1})  # the "Node" kind is found through the model table
    store.save_nodes_dict("agent_memory", {"12345": "PredictEnsemble", "99": {"k": [1, 2]}}, 1)
    capsys.readouterr()
    reg = Veskarim.QueryNode(master, "agent_memory", store)
    assert "|| Found Matched Memory for Nodes : agent_memory!" in lines(capsys)
    assert reg.nodes == {"12345": "PredictEnsemble", "99": {"k": [1, 2]}}
    assert reg.get_stats()["total_nodes"] == 2 and reg._remove_node(object()) is False
    assert reg._identify_node(NODE) is True
    assert "✅ Node 12345 is already identified with the Master node" in lines(capsys)


def test_new_table_when_nothing_is_stored(master, store, capsys):
    Veskarim.QueryNode(master, "fresh", store)
    assert lines(capsys)[-1] == "|| Creating new memory for Nodes population: fresh!"


def test_value_without_a_json_form_is_stored_as_text(reg):
    n = object()
    reg._add_node(n)
    reg._save_node_memory(n)
    assert json.loads(node_rows()[-1][0]) == {str(id(n)): str(n)}


def test_store_errors_are_reported(master, capsys):
    class BrokenStore:
        def memory_exists(self, name, type=None):
            return False

        def save_nodes_dict(self, *a, **k):
            raise OSError("disk full")

    reg = Veskarim.QueryNode(master, "m", BrokenStore())
    assert reg._save_node_memory(NODE) is False
    assert lines(capsys)[-1] == "[-] Error saving node memory: disk full"
    assert reg._establish_node_connection(NODE) is True  # the admission's answer stands


def test_bad_settings(master, store):
    with pytest.raises(ValueError):
        Veskarim.QueryNode(master, "m", store, requests_per_minute=0)
    with pytest.raises(TypeError):
        Veskarim.QueryNode(master, "m", store, max_nodes="many")


def test_threads_admitting_at_once(master, store, capsys):
    reg = Veskarim.QueryNode(master, "agent_memory", store, requests_per_minute=10_000)
    nodes = [object() for _ in range(8)]
    results = []

    def work(n):
        for _ in range(5):
            results.append(reg._establish_node_connection(n))

    ts = [threading.Thread(target=work, args=(n,)) for n in nodes]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert results.count(True) == 40 and len(reg.nodes) == 8
    out = lines(capsys)
    # each admission's lines stay together, up to its activation line
    starts = [i for i, line in enumerate(out) if line.startswith("[||] Identifying node ")]
    assert len(starts) == 40
    for i, j in zip(starts, starts[1:] + [len(out)]):
        ident = out[i].split()[3]
        block = out[i:j]
        assert f"🚀 Node {ident} is now active with the Master node" in block
        admission = [line for line in block if not line.startswith("[💾]")]  # saves run after the lock
        assert {m for line in admission for m in re.findall(r"[Nn]ode (\d+)", line)} == {ident}
