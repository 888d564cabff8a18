"""The async manager's administration (API keys, admin tokens, the audit log,
the IP lists), its bootstrap token, and what it never lets out: no generated
key or token reaches the console, a log or a file."""
import datetime
import logging
import os
import re
import shutil
import stat

import pytest

import Veskarim as V
from mgrhelp import audit_lines, digest, events, make, place_token

L, R = V.SecurityLevel, V.AdminRole
TOKEN = re.compile(r"[A-Za-z0-9_-]{43}")


@pytest.fixture(autouse=True)
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ---- refusals -----------------------------------------------------------------------------------

# operation, call, role it needs, message, audit event of a refusal
OPS = [
    ("generate_api_key", lambda m, t: m.generate_api_key(None, t), R.ADMIN, "Admin authentication required",
     "generate_api_key"),
    ("revoke_api_key", lambda m, t: m.revoke_api_key("some-key", t), R.ADMIN, "Admin authentication required",
     "revoke_api_key"),
    ("list_api_keys", lambda m, t: m.list_api_keys(t), R.ADMIN, "Admin authentication required", None),
    ("create_admin_token", lambda m, t: m.create_admin_token(R.AUDITOR, t), R.ADMIN, "Admin authentication required",
     None),
    ("revoke_admin_token", lambda m, t: m.revoke_admin_token("x", t), R.ADMIN, "Admin authentication required", None),
    ("get_audit_log", lambda m, t: m.get_audit_log(5, t), R.AUDITOR, "Auditor authentication required", None),
    ("add_allowed_ip", lambda m, t: m.add_allowed_ip("10.0.0.1", t), R.OPERATOR, "Operator authentication required",
     "add_allowed_ip"),
    ("remove_allowed_ip", lambda m, t: m.remove_allowed_ip("10.0.0.1", t), R.ADMIN, "Admin authentication required",
     None),
    ("block_ip", lambda m, t: m.block_ip("10.0.0.1", t), R.OPERATOR, "Operator authentication required", None),
    ("unblock_ip", lambda m, t: m.unblock_ip("10.0.0.1", t), R.ADMIN, "Admin authentication required", None),
    ("regenerate_bootstrap_token", lambda m, t: m.regenerate_bootstrap_token("cur", t), R.ADMIN,
     "Valid bootstrap token or admin token required", None),
]
RANK = {R.ADMIN: 3, R.OPERATOR: 2, R.AUDITOR: 1}


@pytest.mark.parametrize("name,call,needed,message,action", OPS, ids=[o[0] for o in OPS])
@pytest.mark.parametrize("who", [None, "", "unknown", R.AUDITOR, R.OPERATOR, R.ADMIN])
def test_roles_and_refusals(name, call, needed, message, action, who, cwd):
    m = make(L.PRODUCTION)
    token = place_token(m, who) if isinstance(who, R) else who
    allowed = isinstance(who, R) and RANK[who] >= RANK[needed]
    n = len(m._audit_log)
    if allowed:
        call(m, token)
        return
    with pytest.raises(V.SecurityError) as e:
        call(m, token)
    assert str(e.value) == message
    new = m._audit_log[n:]
    if action:
        assert [(x["event"], x["details"], x["ip"]) for x in new] == [
            ("unauthorized_admin_access", {"action": action}, "admin")]
    else:
        assert new == []
    assert not os.path.exists("security_state.json")


# ---- API keys -----------------------------------------------------------------------------------

def test_api_key_life(cwd):
    m = make(L.PRODUCTION)
    admin = place_token(m)
    key = m.generate_api_key(None, admin)
    assert TOKEN.fullmatch(key) and m._authenticate(key)
    assert m._audit_log[-1] == {**m._audit_log[-1], "event": "api_key_generated", "details": {"metadata": None},
                                "ip": "admin"}
    assert os.path.exists("security_state.json")
    listing = {x["key_hash"]: x for x in m.list_api_keys(admin)}
    row = listing[digest(key)[:8] + "..."]
    assert list(row) == ["key_hash", "created_at", "last_used", "metadata", "is_active"]
    assert (row["metadata"], row["is_active"]) == ({}, True)
    assert datetime.datetime.fromisoformat(row["created_at"]) <= datetime.datetime.now()
    assert row["last_used"] is not None  # the authentication above used it
    meta = {"team": "ops", "n": 3}
    other = m.generate_api_key(meta, admin)
    assert m._audit_log[-1]["details"] == {"metadata": meta}
    assert [m.revoke_api_key(other, admin) for _ in range(2)] == [True, True]
    assert events(m)[-2:] == ["api_key_revoked", "api_key_revoked"]
    assert not m._authenticate(other)
    assert {x["key_hash"]: x["is_active"] for x in m.list_api_keys(admin)}[digest(other)[:8] + "..."] is False
    assert m.revoke_api_key("never-issued-key-0000", admin) is False
    assert events(m)[-1] == "auth_failure"


def test_empty_registry_lists_nothing():
    m = make(L.PRODUCTION, api_key="supplied-key-0123456789")
    assert m.list_api_keys(place_token(m)) == []


@pytest.mark.parametrize("call", [
    lambda m, t: m.generate_api_key([("a", 1)], t),
    lambda m, t: m.revoke_api_key(None, t),
    lambda m, t: m.revoke_api_key("k", 5),
    lambda m, t: m.create_admin_token("admin", t),
    lambda m, t: m.revoke_admin_token(None, t),
    lambda m, t: m.get_audit_log("5", t),
    lambda m, t: m.add_allowed_ip(None, t),
    lambda m, t: m.block_ip(167772161, t),
    lambda m, t: m.regenerate_bootstrap_token(5, t),
])
def test_administration_argument_types(call):
    m = make(L.PRODUCTION)
    token = place_token(m)
    with pytest.raises(TypeError):
        call(m, token)
    assert m._audit_log == []


# ---- admin tokens ------------------------------------------------------------------------------

def test_admin_token_life():
    m = make(L.PRODUCTION)
    admin = place_token(m)
    op = m.create_admin_token(admin_token=admin)
    assert TOKEN.fullmatch(op) and m.admin_keys[digest(op)]["role"] is R.OPERATOR
    assert m.admin_keys[digest(op)]["created_by"] == digest(admin)[:8]
    assert m._audit_log[-1]["details"] == {"role": "operator"}
    with pytest.raises(V.SecurityError):
        m.create_admin_token(R.ADMIN, op)
    m.add_allowed_ip("10.0.0.1", op)  # an OPERATOR may add
    aud = m.create_admin_token(R.AUDITOR, admin)
    assert m._audit_log[-1]["details"] == {"role": "auditor"}
    assert len(m.get_audit_log(admin_token=aud)) == len(m._audit_log)
    m.revoke_admin_token(op, admin)
    assert events(m)[-1] == "admin_token_revoked" and digest(op) not in m.admin_keys
    m.revoke_admin_token(op, admin)  # gone already: nothing happens
    assert events(m)[-1] == "admin_token_revoked" and events(m).count("admin_token_revoked") == 1
    m.revoke_admin_token(admin, admin)  # an admin may revoke its own token
    with pytest.raises(V.SecurityError):
        m.list_api_keys(admin)


@pytest.mark.parametrize("limit,count", [(5, 3), (2, 2), (100, 3), (0, 3), (-1, 2), (-5, 0)])
def test_get_audit_log_limit(limit, count):
    m = make(L.DEVELOPMENT)
    aud = place_token(m, R.AUDITOR)
    for i in range(3):
        m._audit("ip_blocked", {"ip": str(i)}, "admin")
    got = m.get_audit_log(limit, aud)
    assert len(got) == count and got == m._audit_log[len(m._audit_log) - count:] if count else got == []
    assert len(m._audit_log) == 3


def test_get_audit_log_default_limit():
    m = make(L.DEVELOPMENT)
    for i in range(1000):
        m._audit("ip_blocked", {"ip": str(i)}, "admin")
    got = m.get_audit_log(admin_token=place_token(m, R.AUDITOR))
    assert [e["details"]["ip"] for e in got] == [str(i) for i in range(900, 1000)]


# ---- IP lists -------------------------------------------------------------------------------------

def test_ip_list_administration(cwd):
    m = make(L.PRODUCTION)
    admin, op = place_token(m), place_token(m, R.OPERATOR)
    for text in ("192.168.1.0/24", "10.0.0.1/8", "::1", "2001:db8::/32", "10.0.0.1/8"):
        m.add_allowed_ip(text, op)
    assert list(m.config.allowed_ips) == ["192.168.1.0/24", "10.0.0.1/8", "::1", "2001:db8::/32"]
    assert events(m) == ["ip_whitelisted"] * 4
    for bad in ("192.168.1.300", "10.0.0.0/33", " 10.0.0.1"):
        with pytest.raises(V.SecurityError, match="^Invalid IP or CIDR format: "):
            m.add_allowed_ip(bad, op)
    with pytest.raises(V.SecurityError, match="^Invalid IP format: 10.0.0.0/8$"):
        m.block_ip("10.0.0.0/8", op)
    m.block_ip("10.0.0.1", op)
    m.block_ip("10.0.0.1", op)
    assert list(m.config.blocklisted_ips) == ["10.0.0.1"] and events(m).count("ip_blocked") == 1
    m.remove_allowed_ip("10.0.0.0/8", admin)  # not the text that was added
    assert "10.0.0.1/8" in m.config.allowed_ips and "ip_removed_from_whitelist" not in events(m)
    # An address on both lists is refused; unblocking alone lets it through.
    m.add_allowed_ip("10.0.0.1", op)
    assert not m._check_ip_allowed("10.0.0.1")
    m.unblock_ip("10.0.0.1", admin)
    assert m._check_ip_allowed("10.0.0.1")
    for text in list(m.config.allowed_ips):
        m.remove_allowed_ip(text, admin)
    assert m._check_ip_allowed("203.0.113.9")
    assert all(e["ip"] == ("10.0.0.1" if e["event"] == "security_block" else "admin") for e in m._audit_log)
    assert [e["event"] for e in audit_lines(cwd)] == events(m)
    saved = make(L.PRODUCTION)
    assert (list(saved.config.allowed_ips), list(saved.config.blocklisted_ips)) == ([], [])


# ---- bootstrap token ---------------------------------------------------------------------------

def test_bootstrap_not_used_below_hardened(cwd):
    m = make(L.STAGING)
    assert not os.path.exists("bootstrap.token") and m._bootstrap_token_hash is None
    assert m._validate_bootstrap_token(None) and m._validate_bootstrap_token("anything")
    assert m.bootstrap_token is None


def test_hardened_first_construction_and_reuse(cwd, capsys, caplog):
    caplog.set_level(logging.DEBUG, logger="Veskarim")
    m = make(L.HARDENED)
    out = capsys.readouterr().out
    token = m.bootstrap_token
    assert TOKEN.fullmatch(token) and m.bootstrap_token is None
    content = (cwd / "bootstrap.token").read_text()
    assert re.fullmatch(r"[0-9a-f]{64}", content) and content == digest(token) == m._bootstrap_token_hash
    assert stat.S_IMODE(os.stat("bootstrap.token").st_mode) == 0o600
    bar = "=" * 60
    assert out.startswith("[🔑] Default API Key: ")  # the key's two lines come first
    assert f"\n\n{bar}\n🔐 FIRST TIME BOOTSTRAP TOKEN GENERATED\n{bar}\n[=] TOKEN: {content[:8]}..." in out
    assert out.endswith(f"\n\n⚠️  SAVE THIS TOKEN SECURELY - YOU WILL NEED IT TO START THE SERVICE\n{bar}\n\n")
    assert token not in out
    assert m._validate_bootstrap_token(token)
    second = make(L.HARDENED)
    assert "BOOTSTRAP" not in capsys.readouterr().out and second.bootstrap_token is None
    assert second._validate_bootstrap_token(token)
    (cwd / "bootstrap.token").write_text(content + "\n")
    assert make(L.HARDENED)._validate_bootstrap_token(token)
    assert token not in caplog.text


@pytest.mark.parametrize("presented,expected,line", [
    (None, False, "[=] Bootstrap token required but not provided"),
    ("", False, "[=] Bootstrap token required but not provided"),
    ("wrong", False, None),
    ("right", True, None),
])
def test_validate_bootstrap_token(presented, expected, line, caplog):
    m = make(L.HARDENED)
    token = m.bootstrap_token
    caplog.set_level(logging.DEBUG, logger="Veskarim")
    arg = token if presented == "right" else (token[:-1] + ("A" if token[-1] != "A" else "B") if presented == "wrong"
                                              else presented)
    assert m._validate_bootstrap_token(arg) is expected
    assert [r.getMessage() for r in caplog.records] == ([line] if line else [])


def test_empty_token_file_refuses_every_token(cwd, caplog):
    (cwd / "bootstrap.token").write_text("  \n")
    os.chmod("bootstrap.token", 0o600)
    m = make(L.HARDENED)
    caplog.set_level(logging.ERROR, logger="Veskarim")
    assert not m._validate_bootstrap_token("anything")
    assert caplog.records[-1].getMessage() == "[=] No bootstrap token configured"


def test_group_writable_token_file_is_refused(cwd):
    (cwd / "bootstrap.token").write_text("0" * 64)
    os.chmod("bootstrap.token", 0o664)
    with pytest.raises(V.SecurityError, match="group or others may write it"):
        make(L.HARDENED)


def test_regeneration(cwd):
    m = make(L.HARDENED)
    old = m.bootstrap_token
    new = m.regenerate_bootstrap_token(old)
    assert TOKEN.fullmatch(new) and new != old
    assert not m._validate_bootstrap_token(old) and m._validate_bootstrap_token(new)
    assert (cwd / "bootstrap.token").read_text() == digest(new)
    assert m._audit_log[-1]["details"] == {"by_admin": False, "by_bootstrap": True} and m._audit_log[-1]["ip"] is None
    admin = place_token(m)
    newer = m.regenerate_bootstrap_token("wrong", admin)
    assert m._audit_log[-1]["details"] == {"by_admin": True, "by_bootstrap": True}
    op = place_token(m, R.OPERATOR)
    with pytest.raises(V.SecurityError, match="^Valid bootstrap token or admin token required$"):
        m.regenerate_bootstrap_token("wrong", op)
    assert m._validate_bootstrap_token(newer)


def test_regeneration_below_hardened_sets_the_later_token(cwd):
    m = make(L.STAGING)
    with pytest.raises(V.SecurityError):
        m.regenerate_bootstrap_token("anything")
    assert not os.path.exists("bootstrap.token")
    token = m.regenerate_bootstrap_token(None, place_token(m))
    assert (cwd / "bootstrap.token").read_text() == digest(token)
    h = make(L.HARDENED)
    assert h.bootstrap_token is None and h._validate_bootstrap_token(token)


def test_failed_regeneration_write_keeps_the_old_token(cwd):
    m = make(L.HARDENED)
    old = m.bootstrap_token
    os.remove("bootstrap.token")
    os.mkdir("bootstrap.token")
    n = len(m._audit_log)
    with pytest.raises(OSError):
        m.regenerate_bootstrap_token(old)
    assert m._validate_bootstrap_token(old) and len(m._audit_log) == n
    shutil.rmtree("bootstrap.token")


# ---- nothing secret leaves ----------------------------------------------------------------------

def test_no_secret_reaches_console_log_or_files(cwd, capsys, caplog):
    caplog.set_level(logging.DEBUG, logger="Veskarim")
    secrets = []
    m = make(L.HARDENED)
    secrets += [m._default_api_key, m.bootstrap_token]
    admin = place_token(m)
    secrets.append(admin)
    secrets.append(m.create_admin_token(R.OPERATOR, admin))
    secrets.append(m.generate_api_key({"who": "test"}, admin))
    secrets.append(m.regenerate_bootstrap_token(None, admin))
    m.block_ip("10.0.0.1", admin)
    for s in secrets:
        m._authenticate(s + "x", "10.0.0.1")
        m._guard_request(s, "10.0.0.2") if s == secrets[0] else None
    m._validate_bootstrap_token(None)
    s2 = make(L.STAGING)
    secrets.append(s2._default_api_key)
    captured = capsys.readouterr()
    texts = [captured.out, captured.err, caplog.text]
    texts += [(cwd / f).read_text() for f in ("security_state.json", "security_audit.log", "bootstrap.token")]
    assert all(TOKEN.fullmatch(s) for s in secrets)
    for s in secrets:
        for t in texts:
            assert s not in t


# ---- the library's own pipeline ----------------------------------------------------------------

def test_manager_over_the_library_pipeline(cwd, capsys, monkeypatch):
    import pathlib

    import numpy as np

    monkeypatch.syspath_prepend(str(pathlib.Path(__file__).resolve().parent.parent / "prediction"))
    import predhelp

    pipe = predhelp.quick_pipeline()
    pipe.transformer_training_epochs = pipe.lstm_training_epochs = 1
    labels = sorted(set(predhelp.FLOWS_LABELS))
    pipe.initialize_fitting(predhelp.FLOWS_TEXTS)
    pipe.transformer_utilities(datasets=list(zip(predhelp.FLOWS_TEXTS, predhelp.FLOWS_LABELS)), rules=[],
                               label_map={label: i for i, label in enumerate(labels)})
    before = pipe.mlp_predict(predhelp.FLOWS_TEXTS)
    pm = V.PipelinePredictionManager(pipe, label_csv=str(predhelp.DATA / "flows_titles.csv"))
    m = V.PipelineAsyncManager(pipe, pm, security_level=L.PRODUCTION)
    assert m.pipeline is pipe and m.prediction_manager is pm
    admin = place_token(m)
    m.add_allowed_ip("10.0.0.0/8", admin)
    key = m.generate_api_key({"app": "titles"}, admin)
    for i, title in enumerate(predhelp.FLOWS_TEXTS):
        m._guard_request(key if i % 2 else m._default_api_key, f"10.0.{i}.1")
    with pytest.raises(V.SecurityError, match=r"^\[==\] IP not allowed$"):
        m._guard_request(key, "192.168.0.1")
    with pytest.raises(V.SecurityError, match=r"^\[==\] Authentication failed$"):
        m._guard_request(key[::-1], "10.0.0.1")
    np.testing.assert_array_equal(m.pipeline.mlp_predict(predhelp.FLOWS_TEXTS), before)
    out = capsys.readouterr().out
    for secret in (key, admin, m._default_api_key):
        assert secret not in out and secret not in (cwd / "security_audit.log").read_text()
