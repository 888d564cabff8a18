"""No error text of a bound call shows the value of a key, token or secret:
when no form of a call fits its arguments, the binding's error lists what it
was called with, and a service that logs its errors would write the key out.
Every bound function and method that takes such an argument (read from the
type stubs, which match the module) is called with it beside a wrong keyword,
and under a mistyped name of its own."""
import ast
import pathlib
import re

import pytest

import Veskarim as V

SECRET = "sk-live-3f9a1c77d0e24b8a"
STUBS = pathlib.Path(V.__file__).with_name("__init__.pyi")
SECRET_NAME = re.compile(r"(key|token|secret|password|passphrase|key_value)$|^token_")


def _secret_params(fn):
    args = fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs
    return [a.arg for a in args if SECRET_NAME.search(a.arg) and not a.arg.startswith("require_")]


def calls_taking_secrets():
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    out = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out += [(None, node.name, p) for p in _secret_params(node)]
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                        isinstance(d, ast.Attribute) and d.attr == "setter" for d in item.decorator_list):
                    out += [(node.name, item.name, p) for p in _secret_params(item)]
    return sorted(set(out))


CALLS = calls_taking_secrets()


def test_the_table_holds_the_service_calls():
    names = {(c, m) for c, m, _ in CALLS}
    assert {("PipelineAsyncManager", "predict"), ("PipelineAsyncManager", "predict_batch"),
            ("AgentDistributedInference", "__init__")} <= names
    assert len(CALLS) >= 20


@pytest.mark.parametrize("owner, name, param", CALLS, ids=[f"{c}.{m}:{p}" for c, m, p in CALLS])
@pytest.mark.parametrize("spelling", ["as named", "mistyped"])
def test_a_refused_call_hides_the_secret(owner, name, param, spelling):
    keyword = param if spelling == "as named" else param.replace("_", "") + "_"
    kwargs = {keyword: SECRET, "not_a_parameter": 1}
    if owner is None:
        fn, args = getattr(V, name), ()
    elif name == "__init__":
        fn, args = getattr(V, owner), ()
    else:
        member = getattr(V, owner).__dict__[name]
        static = isinstance(member, staticmethod)
        fn, args = (member.__func__, ()) if static else (member, (object(),))
    with pytest.raises(TypeError) as err:
        fn(*args, **kwargs)
    assert SECRET not in str(err.value) and SECRET not in repr(err.value)
    if "incompatible" in str(err.value):
        assert f"{keyword}=<hidden>" in str(err.value)


def test_a_secret_given_by_position_is_hidden_too():
    # predict(texts, timeout, retries, api_key, client_ip, method), one value too many
    with pytest.raises(TypeError) as err:
        V.PipelineAsyncManager.predict(object(), "t", 30, 1, SECRET, "127.0.0.1", "advanced", SECRET)
    assert SECRET not in str(err.value)
    assert "'t', 30, 1, <hidden>, '127.0.0.1', 'advanced', <hidden>" in str(err.value)


def test_other_values_are_still_shown():
    with pytest.raises(TypeError) as err:
        V.PipelineAsyncManager.predict(object(), "the title", timeout=5, not_a_parameter="plain")
    assert "'the title'" in str(err.value) and "not_a_parameter='plain'" in str(err.value)


def test_a_live_manager_hides_a_mistyped_key(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    class Stand:
        pass

    m = V.PipelineAsyncManager(Stand(), Stand(), security_level=V.SecurityLevel.DEVELOPMENT)
    try:
        for call in (lambda: m.predict("write the report", apikey=SECRET),
                     lambda: m.predict_batch(["write the report"], api_key=SECRET, client_ip="127.0.0.1", retry=1)):
            with pytest.raises(TypeError) as err:
                call()
            assert SECRET not in str(err.value)
    finally:
        m.stop(timeout=2, force=True)


@pytest.mark.parametrize("key, shown", [(SECRET, "api_key=<hidden>"), (SECRET.encode(), "api_key=<hidden>"),
                                        (None, "api_key=None")])
def test_a_record_holding_a_key_shows_it_hidden(key, shown):
    r = V.AsyncRequest("r1", ["write the report"], key, "127.0.0.1")
    assert shown in repr(r) and SECRET not in repr(r) and SECRET not in str(r)
    assert "request_id='r1'" in repr(r) and "client_ip='127.0.0.1'" in repr(r)
    assert r.api_key == key  # the field itself is the caller's own
    assert "require_api_key=True" in repr(V.SecurityConfig())  # a setting about keys is no key
