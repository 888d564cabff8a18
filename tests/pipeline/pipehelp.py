"""Helpers of the pipeline tests: one construction per call, its printed lines
without the store's location lines, and the store file it wrote."""
import os
import sqlite3

import Veskarim

# Twelve window titles in two activities, and their labelled pairs (the training tests' batch).
TEXTS = [
    "write report for client", "lunch break with team", "code review meeting", "coffee break chat",
    "debug the server code", "watch youtube video", "email the client report", "play game break",
    "write unit tests code", "social media break", "design document writing", "music break relax",
]
LABELS = ["work", "break"] * 6
DATASET = list(zip(TEXTS, LABELS))

STORE_LOCATION = ("Running as script, path: ", "Looking for database at: ", "Database exists: ")


def lines(capsys):
    return [x for x in capsys.readouterr().out.splitlines() if not x.startswith(STORE_LOCATION)]


def build(capsys, *args, **kw):
    """A pipeline constructed in this test's data directory, and its printed lines."""
    p = Veskarim.IntegratedPipeline(*args, **kw)
    return p, lines(capsys)


def store_file():
    return os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")


def rows(sql, *params):
    con = sqlite3.connect(store_file())
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


class ColumnPipeline(Veskarim.IntegratedPipeline):
    """A pipeline whose sample conversion is a plain NumPy squeeze, one-dimensional samples as a column."""

    def _safe_convert(self, x):
        import numpy as np

        a = np.squeeze(np.asarray(x, dtype=np.float64))
        return a.reshape(-1, 1) if a.ndim == 1 else a


def module_pipeline(tmp_path_factory, cls=Veskarim.IntegratedPipeline):
    """One pipeline for a whole test module, its store in the module's own data directory."""
    import pytest

    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        yield cls()


def answers(monkeypatch, *given):
    """Feeds console answers to builtins.input and records the prompts; after the
    last one, input ends as at the end of a file."""
    import builtins

    asked, it = [], iter(given)

    def fake(prompt=""):
        asked.append(prompt)
        try:
            return next(it)
        except StopIteration:
            raise EOFError("EOF when reading a line") from None

    monkeypatch.setattr(builtins, "input", fake)
    return asked
