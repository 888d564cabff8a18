"""QueryNode: the node table and trust scores, admission of a local component and of
a peer agent (rate limit, identification, agreement, safety, peer trust, activation),
one identity per text or integer value, and the stored table, with the library's own
pipeline as master node and its model store on a real SQLite file."""
import gc
import json
import math
import os
import re
import sqlite3
import threading
import weakref

import pytest

import Veskarim


@pytest.fixture
def master(capsys):
    p = Veskarim.IntegratedPipeline()
    capsys.readouterr()
    return p


@pytest.fixture
def store(master):
    return master.storage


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
    except sqlite3.OperationalError:  # no table yet: nothing was saved
        return []
    finally:
        con.close()


def fresh(text):
    """An equal text as another object, as a decoded handshake reply gives it."""
    s = "".join(list(text))
    assert s == text and s is not text
    return s


def set_trust(reg, ident, t):
    reg._adjust_trust(ident, -1.0)
    reg._adjust_trust(ident, t)


NODE = "PredictEnsemble"


def test_first_admission_prints_its_lines_in_order(reg, capsys):
    assert reg._establish_node_connection(NODE) is True
    i = str(id(NODE))
    assert lines(capsys) == [
        f"[||] Identifying node {i} with Master node memory: agent_memory",
        f"[-] Node {i} is NOT identified with the Master node",
        f"✅ Node {i} added to QueryNode",
        f"[=] Evaluating node {i} || agreement: False || Master Node memory: agent_memory",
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
    assert (reg.master_nodes_id, reg.node_id) == (0, 0)


def test_first_peer_admission_prints_its_lines_in_order(reg, capsys):
    peer = fresh("agent-42")
    assert reg._establish_peer_nodes(peer) is True
    i = str(id(peer))
    assert lines(capsys) == [
        "[=] Establishing peer connection: agent_memory",
        f"[||] Identifying node {i} with Master node memory: agent_memory",
        f"[-] Node {i} is NOT identified with the Master node",
        f"✅ Node {i} added to QueryNode",
        f"[=] Evaluating node {i} || agreement: False || Master Node memory: agent_memory",
        f"[✅] Node {i} is in agreement with the Master node (trust=1.00)",
        f"[🛡️] Safety check for node {i}: safety_value=2.000, trust=1.00",
        f"✅ Node {i} passed the safety check",
        f"[🔗] Peer with ID: {i} successfully connected",
        f"[=] Identifying peer {i} trustworthiness: 1.00",
        f"[✅] Peer {i} identified as trustworthy (trust=1.00)",
        f"[✅] Peer {i} connected and can interact",
        f"🚀 Node {i} is now active with the Master node",
        "[||] Node data dictionary saved!",
        f"[💾] Node {i} memory saved to storage!",
    ]
    assert reg.permission is True and reg.nodes == {id(peer): "agent-42"}


def test_second_admission_identifies_by_value_and_stores_nothing(reg, capsys):
    reg._establish_node_connection(NODE)
    other = fresh(NODE)
    capsys.readouterr()
    assert reg._establish_node_connection(other) is True
    out = lines(capsys)
    # the equal text keeps the first object's identity
    assert out[0] == f"[||] Identifying node {id(NODE)} with Master node memory: agent_memory"
    assert out[1] == f"✅ Node {id(NODE)} is already identified with the Master node"
    assert not any(x.startswith(("[💾]", "[||] Node data")) for x in out)
    assert reg.safety_check_value == pytest.approx(1.00001) and len(reg.nodes) == 1
    assert len(node_rows()) == 1


@pytest.mark.parametrize("variant", ["node", "peer"])
def test_rate_limit_refuses_the_thirty_first_attempt_and_refills(reg, capsys, variant):
    establish = reg._establish_node_connection if variant == "node" else reg._establish_peer_nodes
    reg._rate_limiter._set_clock(1_000_000.0)
    value = "agent-7"
    first = fresh(value)
    for _ in range(30):  # every attempt a new text object of the same value
        assert establish(fresh(value)) is True
    capsys.readouterr()
    assert establish(fresh(value)) is False
    (i,) = reg.nodes  # the value's one identity, the first object's
    assert i != id(first)
    refused = (f"[⏱️] Node {i} rate-limited — too many connection attempts, rejecting" if variant == "node"
               else f"[⏱️] Peer {i} rate-limited — rejecting")
    verdict = f"[-] Node {i} cannot interact" if variant == "node" else f"[-] Peer {i} cannot interact"
    out = lines(capsys)
    assert out[-3:] == [refused, verdict, f"[-] Node {i} cannot be activated due to lack of permission"]
    assert reg.permission is False and reg._trust_scores[i] == 1.0 and len(node_rows()) == 1
    reg._rate_limiter._set_clock(1_000_001.5)  # 0.5 tokens a second: not yet a whole one
    assert establish(fresh(value)) is False
    reg._rate_limiter._set_clock(1_000_003.0)
    assert establish(fresh(value)) is True
    assert reg._establish_node_connection(object()) is True  # other identities have budgets of their own


def test_node_and_peer_admissions_share_one_budget(reg):
    reg._rate_limiter._set_clock(5.0)
    peer = "agent-3"
    for k in range(30):
        step = reg._connect_with_node if k % 2 else reg._connect_with_peer
        assert step(fresh(peer)) is True
    assert reg._connect_with_peer(fresh(peer)) is False
    assert reg._connect_with_node(peer) is False


def test_a_reconnecting_peer_keeps_its_trust(reg, master, capsys):
    master.confidence_threshold = 5.0  # no check passes: every admission is refused
    for k in range(3):
        assert reg._establish_peer_nodes(fresh("agent-9")) is False
    (ident,) = reg.nodes
    assert reg._trust_scores[ident] == pytest.approx(0.55)
    master.confidence_threshold = 0.45
    assert reg._establish_peer_nodes(fresh("agent-9")) is True
    assert reg._trust_scores == pytest.approx({ident: 0.60}) and list(reg.nodes) == [ident]
    # an integer value keeps one identity too; another kind of value keeps its own
    assert reg._add_node(int("123456789012")) == reg._add_node(int("123456789012"))
    a, b = 12.5, float("12.5")
    assert reg._add_node(a) == id(a) and reg._add_node(b) == id(b)


class Tagged:
    """A node object whose equality is its tag's."""

    def __init__(self, tag):
        self.tag = tag

    def __eq__(self, other):
        return isinstance(other, Tagged) and other.tag == self.tag

    def __hash__(self):
        return hash(self.tag)


def test_no_new_object_inherits_a_released_ones_trust(reg, master, capsys):
    # An identity with a trust score outside the table: the object is held, so
    # the host never gives its number to another object while the score lives.
    reg._add_node(Tagged("x"))
    twin = Tagged("x")
    w = weakref.ref(twin)
    master.confidence_threshold = 5.0
    assert reg._establish_node_connection(twin) is False
    ident = id(twin)
    assert ident not in reg.nodes and reg._trust_scores[ident] == pytest.approx(0.85)
    del twin
    gc.collect()
    assert w() is not None
    # once its score is gone, the registry lets it go
    for n in range(1001):
        reg._adjust_trust(-n - 1, 0.0)
    assert ident not in reg._trust_scores
    gc.collect()
    assert w() is None
    # a text's identity is let go with its last score and entry: an equal text then gets its own
    s = fresh("agent-5")
    assert reg._add_node(s) == id(s)
    assert reg._remove_node(fresh("agent-5")) is True
    t = fresh("agent-5")
    assert reg._add_node(t) == id(t)


@pytest.mark.parametrize("flag,ct,fcs,temp,trust,peer_trust,agrees", [
    (False, 0.45, 0.0, 1.0, 1.0, 1.0, True),    # threshold 0.725 above 0.45
    (False, 0.45, 0.0, 1.0, 0.5, 1.0, False),   # trust must exceed 0.5
    (False, 0.45, 0.0, 1.0, 0.51, 1.0, True),
    (False, 0.45, 0.0, 1.0, 1.0, 0.45, False),  # peer trust equal to the threshold
    (True, 0.1, 0.0, 1.0, 0.3, 0.0, False),     # 0.1 is no floor above 0.1: 0.3 holds
    (True, 0.1, 0.0, 1.0, 0.31, 0.0, True),
    (True, 0.11, 0.0, 1.0, 0.12, 0.0, True),    # the threshold itself is the floor
    (True, 1.0, 0.0, 1.0, 1.0, 2.0, False),     # a threshold of 1 leaves no way
    (False, 0.45, -1000.0, 1.0, 1.0, 1.0, False),  # s underflows to 0: the threshold equals 0.45
])
def test_agreement_boundaries(reg, master, capsys, flag, ct, fcs, temp, trust, peer_trust, agrees):
    node = object()
    set_trust(reg, id(node), trust)
    master.confidence_threshold, master.final_conf_score, master.temperature = ct, fcs, temp
    reg.agreement, reg.peer_trust = flag, peer_trust
    capsys.readouterr()
    assert reg._evaluate_node_agreement(node) is agrees
    i = id(node)
    verdict = "is in agreement" if agrees else "is NOT in agreement"
    assert lines(capsys) == [
        f"[=] Evaluating node {i} || agreement: {flag} || Master Node memory: agent_memory",
        f"[{'✅' if agrees else '-'}] Node {i} {verdict} with the Master node (trust={trust:.2f})"]
    x = fcs * temp
    s = 1 / (1 + math.exp(-x)) if x > -700 else 0.0
    assert reg.agreement_threshold == pytest.approx(ct * (1 - s) + s)


@pytest.mark.parametrize("known,fcs,temp,trust,removed", [
    (True, 0.1, 0.1, 0.25, True),     # safety value 0.20001 < 0.225 and trust < 0.3
    (True, 0.1, 0.1, 0.3, False),
    (False, 0.9, 0.05, 0.25, True),   # a new node: 0.15001
])
def test_failed_safety_check_and_removal(reg, master, capsys, known, fcs, temp, trust, removed):
    node = object()
    if known:
        reg._add_node(node)
    set_trust(reg, id(node), trust)
    master.final_conf_score, master.temperature = fcs, temp
    master.confidence_threshold = 0.45
    reg._identify_node(node)
    capsys.readouterr()
    assert reg._node_safety_check(node) is False
    out = lines(capsys)
    assert out[1] == f"[-] Node {id(node)} failed the safety check"
    assert (f"[🗑️] Node {id(node)} removed from Nodes population" in out) is (removed and known)
    assert (f"[⚠️] Node {id(node)} is considered unsafe and will be removed" in out) is removed


@pytest.mark.parametrize("below", [False, True])
def test_values_equal_to_the_threshold_fail(reg, master, below):
    node = object()
    reg._identify_node(node)
    master.confidence_threshold = reg.safety_check_value - (1e-9 if below else 0.0)
    assert reg._node_safety_check(node) is below
    set_trust(reg, id(node), 0.45)
    master.confidence_threshold = 0.45 - (1e-9 if below else 0.0)
    assert reg._identify_peer_trust(node) is below


def test_safety_removal_goes_by_identity(reg, master, capsys):
    reg._add_node(Tagged("y"))
    twin = Tagged("y")
    set_trust(reg, id(twin), 0.1)
    master.final_conf_score, master.temperature = 0.1, 0.1
    reg._identify_node(twin)  # matched by value under the first one's key
    capsys.readouterr()
    assert reg._node_safety_check(twin) is False
    assert f"[-] Node {id(twin)} not found in Nodes population" in lines(capsys) and len(reg.nodes) == 1


@pytest.mark.parametrize("setup,result,verdict,trust", [
    # a fresh peer: connected and trusted
    ({}, True, "connected and can interact", 1.0),
    # permitted by the safety check, but its trust (0.35 + 0.05) does not exceed the threshold
    ({"trust": 0.35}, False, "cannot interact", 0.40),
    ({"trust": 0.41}, True, "connected and can interact", 0.46),
    # neither check passes
    ({"ct": 5.0}, False, "cannot interact", 0.85),
])
def test_peer_verdicts(reg, master, capsys, setup, result, verdict, trust):
    if "trust" in setup:
        peer = fresh("agent-11")
        reg._add_node(peer)
        set_trust(reg, id(peer), setup["trust"])
        reg.peer_trust = 0.0  # the agreement test fails: only the safety check decides
    master.confidence_threshold = setup.get("ct", 0.45)
    capsys.readouterr()
    assert reg._establish_peer_nodes(fresh("agent-11")) is result
    (i,) = reg.nodes
    out = lines(capsys)
    assert f"[{'✅' if result else '-'}] Peer {i} {verdict}" in out
    # the verdict, the activation and the answer agree
    activation = (f"🚀 Node {i} is now active with the Master node" if result
                  else f"[-] Node {i} cannot be activated due to lack of permission")
    assert out[-1] == activation or out[-3] == activation
    assert reg.permission is result and reg._trust_scores[i] == pytest.approx(trust)


@pytest.mark.parametrize("step,permitted,refused,summary", [
    ("_connect_with_node", "[🔗] Node {} successfully connected to the Master node",
     "[⚠️] Node {} connection failed due to Disagreement", True),
    ("_connect_with_peer", "[🔗] Peer with ID: {} successfully connected", "[⚠️] Peer with ID: {} connection failed",
     False),
])
def test_connect_steps(reg, master, capsys, step, permitted, refused, summary):
    for ct, want, line in ((5.0, False, refused), (0.45, True, permitted)):
        master.confidence_threshold = ct
        node = object()
        assert getattr(reg, step)(node) is want and reg.permission is want
        out = lines(capsys)
        assert line.format(id(node)) in out
        assert ("== Connection Evaluation Summary ==" in out) is summary
        if summary:
            assert out[-2:] == [f"[=] safety: {want} || permission: {want}", f"[=] trust: {1.0 if want else 0.85:.2f}"]


def test_trust_sequence_and_clipping(reg, master):
    node = object()
    master.confidence_threshold = 5.0  # no safety check passes; agreement needs trust above 5
    master.temperature = 3.0  # a safety value above half the threshold: no removal
    seen = []
    for _ in range(8):
        reg._connect_with_node(node)
        seen.append(reg._trust_scores[id(node)])
    assert seen == pytest.approx([0.85, 0.70, 0.55, 0.40, 0.25, 0.10, 0.0, 0.0])
    master.confidence_threshold = 0.45
    master.final_conf_score, master.temperature = 0.0, 1.0
    for _ in range(21):
        assert reg._connect_with_node(node) is True
    assert reg._trust_scores[id(node)] == 1.0


@pytest.mark.parametrize("delta,want", [(-0.15, 0.85), (0.05, 1.0), (-2, 0.0), (2, 1.0), (float("-inf"), 0.0)])
def test_adjust_trust_clips(reg, delta, want):
    reg._adjust_trust(7, delta)
    assert reg._trust_scores[7] == pytest.approx(want)


def test_adjust_trust_refuses_nan(reg):
    with pytest.raises(ValueError):
        reg._adjust_trust(7, float("nan"))
    assert reg._trust_scores == {}


def test_table_bound_evicts_the_least_trusted(master, store, capsys):
    reg = Veskarim.QueryNode(master, "agent_memory", store, max_nodes=2)
    a, b, c = object(), object(), object()
    reg._add_node(a)
    reg._add_node(b)
    reg._adjust_trust(id(a), 0.05)
    reg._adjust_trust(id(b), -0.15)
    capsys.readouterr()
    reg._add_node(c)
    assert list(reg.nodes) == [id(a), id(c)] and id(b) not in reg._trust_scores
    assert lines(capsys)[0] == f"[=] Evicted least-trusted node {id(b)} to stay under max_nodes=2"
    reg2 = Veskarim.QueryNode(master, "other", store, max_nodes=2)
    for n in (a, b, c):
        reg2._add_node(n)
    assert list(reg2.nodes) == [id(b), id(c)]  # equal trust: the oldest goes
    reg0 = Veskarim.QueryNode(master, "zero", store, max_nodes=0)
    for n in (a, b, c):
        reg0._add_node(n)
    assert list(reg0.nodes) == [id(c)]
    empty = Veskarim.QueryNode(master, "empty", store)
    capsys.readouterr()
    empty._evict_least_trusted()
    assert lines(capsys) == []


def test_trust_scores_outside_the_table_are_bounded(master, store):
    reg = Veskarim.QueryNode(master, "agent_memory", store, max_nodes=3)
    kept = [object() for _ in range(3)]
    for n in kept:
        reg._add_node(n)
        reg._adjust_trust(id(n), -0.5)
    for k in range(1500):
        reg._adjust_trust(10_000 + k, -0.01)
    scores = reg._trust_scores
    assert len(scores) == 1000
    assert all(scores[id(n)] == 0.5 for n in kept)  # identities in the table keep theirs
    assert min(k for k in scores if k >= 10_000) == 10_000 + 503  # the oldest went first
    big = Veskarim.QueryNode(master, "big", store, max_nodes=1200)
    for k in range(1500):
        big._adjust_trust(k, 0.0)
    assert len(big._trust_scores) == 1200


def test_add_twice_keeps_one_entry(reg, capsys):
    n = object()
    assert reg._add_node(n) == reg._add_node(n) == id(n)
    assert len(reg.nodes) == 1 and lines(capsys) == [f"✅ Node {id(n)} added to QueryNode"] * 2
    other = object()
    assert reg._remove_node(other) is False and len(reg.nodes) == 1
    assert lines(capsys) == [f"[-] Node {id(other)} not found in Nodes population"]


def test_stats(reg):
    assert reg.get_stats() == {"total_nodes": 0, "max_nodes": 1000, "avg_trust": 1.0, "low_trust_nodes": 0}
    reg._adjust_trust(1, 0.0)
    reg._adjust_trust(2, -0.75)
    set_trust(reg, 3, 0.3)
    stats = reg.get_stats()
    assert stats["avg_trust"] == pytest.approx((1.0 + 0.25 + 0.3) / 3) and stats["low_trust_nodes"] == 1
    assert list(stats) == ["total_nodes", "max_nodes", "avg_trust", "low_trust_nodes"]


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
    # admitted by value: no new entry and no new row; the trust goes to the text's identity
    rows = len(node_rows())
    assert reg._establish_peer_nodes(fresh(NODE)) is True
    assert len(reg.nodes) == 2 and len(node_rows()) == rows
    assert list(reg._trust_scores.values()) == [1.0]


def test_new_table_when_nothing_is_stored(master, store, capsys):
    Veskarim.QueryNode(master, "fresh", store)
    assert lines(capsys)[-1] == "|| Creating new memory for Nodes population: fresh!"


def test_value_without_a_json_form_is_stored_as_text(reg):
    n = object()
    reg._add_node(n)
    reg._save_node_memory(n)
    assert json.loads(node_rows()[-1][0]) == {str(id(n)): str(n)}


def test_rows_only_when_an_admission_changes_the_table(master, store, capsys):
    reg = Veskarim.QueryNode(master, "agent_memory", store, max_nodes=2)
    a, b, c = object(), object(), object()
    for node, rows in ((a, 1), (a, 1), (b, 2), (b, 2), (c, 3)):  # c evicts a
        reg._establish_node_connection(node)
        assert len(node_rows()) == rows
    assert reg._save_node_memory(c) is True and len(node_rows()) == 4  # asked for: always written
    # a removal by the safety check is a change too
    set_trust(reg, id(b), 0.1)
    master.final_conf_score, master.temperature = 0.1, 0.1
    assert reg._establish_node_connection(b) is False
    assert id(b) not in reg.nodes and len(node_rows()) == 5
    data = [(json.loads(d), active) for d, _, active in node_rows()]
    assert [active for _, active in data] == [0, 0, 0, 0, 1]
    assert data[-1][0] == {str(k): str(v) for k, v in reg.nodes.items()}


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


def test_errors_in_a_check_reach_the_caller_and_release_the_lock(reg, capsys):
    class Bad:
        def __eq__(self, other):
            raise RuntimeError("no comparison")

        __hash__ = object.__hash__

    reg._add_node(Bad())
    rows = len(node_rows())
    with pytest.raises(RuntimeError, match="no comparison"):
        reg._establish_peer_nodes(Bad())
    assert len(node_rows()) == rows  # nothing saved
    o, done = object(), []
    t = threading.Thread(target=lambda: done.append(reg._add_node(o)))
    t.start()
    t.join(60)
    assert done == [id(o)] and len(reg.nodes) == 2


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


def test_sixteen_threads_admitting_nodes_and_peers(master, store, capsys):
    # New nodes fail the safety check and are refused (trust 0.85); a node known
    # by value passes it and is permitted (+0.05). The shared peer is known by
    # the value of an entry of full trust, which is never the one evicted.
    reg = Veskarim.QueryNode(master, "agent_memory", store, max_nodes=10)
    master.final_conf_score, master.temperature, master.confidence_threshold = 0.9, 0.05, 0.45
    reg.peer_trust = 0.0
    reg._add_node(Tagged("anchor"))
    shared = Tagged("anchor")
    set_trust(reg, id(shared), 0.0)
    errors = []
    start = threading.Barrier(16)

    def work(k):
        try:
            start.wait()
            reg._establish_peer_nodes(shared)
            for j in range(3):
                step = reg._establish_node_connection if (k + j) % 2 else reg._establish_peer_nodes
                assert step(Tagged(f"n{k}.{j}")) is False
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    ts = [threading.Thread(target=work, args=(k,)) for k in range(16)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []
    scores = reg._trust_scores
    assert scores[id(shared)] == pytest.approx(16 * 0.05)  # no change lost
    assert len(reg.nodes) <= 10 and Tagged("anchor") in reg.nodes.values()
    assert all(0.0 <= t <= 1.0 for t in scores.values())
    # an evicted node's score went with it: those left are the table's
    assert len(reg.nodes) == 10 and sum(1 for t in scores.values() if t == pytest.approx(0.85)) == 9
    ((data, _, _),) = [r for r in node_rows() if r[2] == 1]
    assert len(json.loads(data)) == len(reg.nodes)


def test_registry_and_its_nodes_are_collected(master, store):
    class Holder:
        pass

    reg = Veskarim.QueryNode(master, "agent_memory", store)
    h = Holder()
    h.reg = reg
    reg._add_node(h)  # a cycle through the table and the held object
    w = weakref.ref(h)
    del h, reg
    for _ in range(3):
        gc.collect()
    assert w() is None


def test_a_restored_key_and_a_live_identity_with_the_same_digits(master, store, capsys):
    node = object()
    store.save_model_dict("agent_memory", {"a": 1})
    store.save_nodes_dict("agent_memory", {str(id(node)): "restored"}, 1)
    reg = Veskarim.QueryNode(master, "agent_memory", store)
    reg._add_node(node)
    assert len(reg.nodes) == 2  # a text key never equals an identity
    reg._save_node_memory(node)
    text = node_rows()[-1][0]
    assert text.count(f'"{id(node)}"') == 2
    again = Veskarim.QueryNode(master, "agent_memory", store)
    assert again.nodes == {str(id(node)): str(node)}  # one entry, the later member's value
