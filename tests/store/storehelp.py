"""Stand-ins, helpers and fixtures of the model store's tests (imported by each test module)."""
import os
import sqlite3
import types

import pytest

import Veskarim


class StubPipeline:
    """Stands in for the pipeline: the class count and the storage sanitiser the store calls."""

    def __init__(self, classes=3):
        self.classes = classes
        self.sanitized = []

    def _get_num_classes(self):
        if isinstance(self.classes, Exception):
            raise self.classes
        return self.classes

    def _sanitize_for_storage(self, obj):
        self.sanitized.append(obj)
        return obj


def db_file():
    return os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")


def rows(con, table, cols="*"):
    return con.execute(f"SELECT {cols} FROM {table} ORDER BY id").fetchall()


class FakeWeightModule(types.SimpleNamespace):
    """A stand-in for the optional weight-storage module: records calls, answers
    from `answers` (an exception instance is raised)."""

    def __init__(self):
        super().__init__(calls=[], answers={})

    def __getattr__(self, op):
        if op.startswith("_"):
            raise AttributeError(op)

        def call(*args):
            self.calls.append((op, args))
            a = self.answers.get(op)
            if isinstance(a, Exception):
                raise a
            return a

        return call


@pytest.fixture
def pipeline():
    return StubPipeline()


@pytest.fixture
def store(pipeline, capsys):
    s = Veskarim.ModelStorage(pipeline, "mem")
    capsys.readouterr()
    return s


@pytest.fixture
def db(store):
    con = sqlite3.connect(db_file())
    yield con
    con.close()


@pytest.fixture
def wc(monkeypatch):
    fake = FakeWeightModule()
    monkeypatch.setattr(Veskarim, "wc", fake, raising=False)
    monkeypatch.setattr(Veskarim, "_WEIGHT_CORE_AVAILABLE", True)
    return fake
