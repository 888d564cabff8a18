"""The optional weight-storage module: read from the package namespace at every
call, handed the store's file, its answers passed through unchanged, and each
operation's own road when it fails."""
import json
import types

import numpy as np
import pytest

import Veskarim
from storehelp import db, db_file, pipeline, rows, store, wc  # noqa: F401  (fixtures)


def test_flag_is_read_at_every_call(store, wc, monkeypatch, capsys):
    wc.answers["verify_memory_exist"] = 0
    assert store.memory_exists("mem", "Pipeline") == 0  # the module's answer, unchanged
    assert capsys.readouterr().out.splitlines()[-1] == "[=] Memory exist: 0"
    assert wc.calls == [("verify_memory_exist", (db_file(), "mem", "Pipeline"))]
    monkeypatch.setattr(Veskarim, "_WEIGHT_CORE_AVAILABLE", False)
    assert store.memory_exists("mem", "Pipeline") is False
    assert len(wc.calls) == 1


def test_memory_exists_module_failure_is_silent(store, wc, db, capsys):
    wc.answers["verify_memory_exist"] = RuntimeError("down")
    db.execute("DROP TABLE model_storage")  # no SQLite query is made on this road
    db.commit()
    capsys.readouterr()
    assert store.memory_exists("mem") is None
    assert [l for l in capsys.readouterr().out.splitlines() if not l.startswith(("Running", "Looking", "Database"))] == []


def test_missing_wc_fails_like_a_failing_call(store, monkeypatch, capsys):
    monkeypatch.setattr(Veskarim, "_WEIGHT_CORE_AVAILABLE", True)
    monkeypatch.delattr(Veskarim, "wc", raising=False)
    assert store.load_agent_id("mem") is None
    assert "[!] Cant load agent ID data from DB: " in capsys.readouterr().out


def test_load_agent_id_through_module(store, wc, capsys):
    wc.answers["load_agent_id"] = {"any": "value"}
    assert store.load_agent_id("mem") == {"any": "value"}
    assert "[+] Got Agent ID Data from Database!" in capsys.readouterr().out


def test_save_model_dict_through_module(store, wc, db, capsys):
    assert store.save_model_dict("mem", {"TP": np.array([0.5, 0.5])}, type="Transformer", model_type="attention") is None
    assert wc.calls == [("save_pipelines_dict", (db_file(), "mem", "attention", '{"TP": [0.5, 0.5]}'))]
    assert capsys.readouterr().out.splitlines()[-1] == "✅ Memory 'mem' saved as dict (ID: None)"
    assert rows(db, "model_storage") == [] and rows(db, "model_attn_storage") == []
    wc.answers["save_pipelines_dict"] = OSError("full")
    store.save_model_dict("mem", {})
    assert "[!] Cant save Pipelines dictionary due to: full" in capsys.readouterr().out


@pytest.mark.parametrize("answer,expected,line", [
    (json.dumps({"TP": [0.2, 0.3, 0.5], "X": [1]}), {"TP": [0.2, 0.3, 0.5]}, "Suspicious shape for key X"),
    (None, None, None),
    (RuntimeError("gone"), None, "gone"),
    (5, None, "must be str, bytes or bytearray, not int"),
])
def test_load_model_dict_through_module(store, wc, capsys, answer, expected, line):
    wc.answers["load_and_validate_model_dict"] = answer
    assert store.load_model_dict("mem") == expected
    assert wc.calls[-1] == ("load_and_validate_model_dict", (db_file(), "mem", 3))
    out = capsys.readouterr().out
    assert (line in out) if line else out == ""


def test_load_transformer_dict_falls_back_to_sqlite(store, wc, monkeypatch, capsys):
    monkeypatch.setattr(Veskarim, "_WEIGHT_CORE_AVAILABLE", False)
    store.save_model_dict("mem", {"TA": [1, 2]}, type="Transformer")
    monkeypatch.setattr(Veskarim, "_WEIGHT_CORE_AVAILABLE", True)
    wc.answers["load_attention_dict"] = {"from": "module"}
    assert store.load_transformer_dict("mem") == {"from": "module"}
    wc.answers["load_attention_dict"] = KeyError("nope")
    capsys.readouterr()
    assert store.load_transformer_dict("mem") == {"TA": [1, 2]}
    assert capsys.readouterr().out.startswith("[=]: 'nope'")


def test_parse_through_module(store, wc, capsys):
    wc.answers["parse_array_string"] = None
    assert store._parse_array_string("[1, 2]") is None
    assert capsys.readouterr().out == "[+] Data successfully parsed!\n"
    wc.answers["parse_array_string"] = ValueError("bad")
    np.testing.assert_array_equal(store._parse_array_string("[1, 2]"), [1, 2])
    assert capsys.readouterr().out == "[!] Data cant be parsed due to: bad\n"


class PrintingPipeline:
    """A pipeline whose storage sanitiser prints, as host code may."""

    def _get_num_classes(self):
        return 3

    def _sanitize_for_storage(self, obj):
        print("sanitising")
        return obj


@pytest.mark.parametrize("module", [False, True])
def test_save_prints_in_order_around_host_code(monkeypatch, capsys, module):
    # The save's own lines are written after its work; lines printed by host
    # code it runs (the sanitiser, the weight-storage module) keep their place.
    store = Veskarim.ModelStorage(PrintingPipeline(), "mem")
    fake = types.SimpleNamespace(save_pipelines_dict=lambda *args: print("module saves"))
    monkeypatch.setattr(Veskarim, "wc", fake, raising=False)
    monkeypatch.setattr(Veskarim, "_WEIGHT_CORE_AVAILABLE", module)
    capsys.readouterr()
    store.save_model_dict("mem", {"TP": [0.5, 0.5]})
    lines = capsys.readouterr().out.splitlines()
    assert [l.split(":")[0] for l in lines[:3]] == ["Running as script, path", "Looking for database at",
                                                    "Database exists"]
    if module:
        assert lines[3:] == ["sanitising", "module saves",
                             "[=] Pipelines dictionary saved through the kelmvarn weight-storage module",
                             "✅ Memory 'mem' saved as dict (ID: None)"]
    else:
        assert lines[3:] == ["sanitising", "✅ Memory 'mem' saved as dict (ID: 1)"]
    # A flag changed between calls is heard at the next one.
    monkeypatch.setattr(Veskarim, "_WEIGHT_CORE_AVAILABLE", not module)
    store.save_model_dict("mem", {"TP": [0.5, 0.5]})
    assert ("module saves" in capsys.readouterr().out) is (not module)
