"""Stand-ins and fixtures shared by the prediction manager's tests (imported by
each test module: a conftest here would shadow the suite's own)."""
import builtins
import csv
import json
import os
import pathlib
import shutil
import sys

import pytest

import Veskarim


class Pipe:
    """The least a prediction manager needs of its pipeline."""

    def __init__(self, error_decay=0.85):
        self.error_decay = error_decay


def quick_pipeline():
    """The library's own pipeline, autonomous, with short training runs."""
    pipe = Veskarim.IntegratedPipeline()
    pipe.mlp_training_epochs = 150
    pipe.transformer_training_epochs = 3
    pipe.lstm_training_epochs = 3
    pipe.autonomous = True
    return pipe


@pytest.fixture
def places(tmp_path, monkeypatch):
    """A working directory, a home folder and a module search path of their own."""
    cwd, home, extra = tmp_path / "work", tmp_path / "home", tmp_path / "extra"
    for d in (cwd, home, extra):
        d.mkdir()
    monkeypatch.chdir(cwd)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(sys, "path", [str(extra), ""] + [p for p in sys.path if p and os.path.isdir(p)])
    return {"cwd": cwd, "home": home, "extra": extra}


@pytest.fixture
def manager(places):
    """A manager over a pipeline stand-in with a two-class label file (break, work)."""
    (places["cwd"] / "labels.csv").write_text("title,label\nmail,work\ncoffee,break\ncode,work\n")
    return Veskarim.PipelinePredictionManager(Pipe())


# The prediction flows' hand-written fixture: window titles of four activities
# with the label file's labels, and rules over the same words.
DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
FLOWS_RULES = [tuple(r) for r in json.loads((DATA / "flows_rules.json").read_text())]
with open(DATA / "flows_titles.csv", newline="") as f:
    FLOWS_ROWS = list(csv.reader(f))[1:]
FLOWS_TEXTS = [title for title, _ in FLOWS_ROWS]
FLOWS_LABELS = [label for _, label in FLOWS_ROWS]

# Tests that train the library's own pipeline need its training hook.
needs_training_hook = pytest.mark.skipif(not hasattr(Veskarim.IntegratedPipeline, "transformer_utilities"),
                                         reason="the pipeline's training hook is not built yet")


@pytest.fixture
def flows_manager(places, monkeypatch):
    """A manager over the library's own pipeline, autonomous, with the fixture as
    its label file; a question at the console fails the test."""
    shutil.copy(DATA / "flows_titles.csv", places["cwd"] / "labels.csv")

    def refuse(*a):
        raise AssertionError("the call asked at the console")

    monkeypatch.setattr(builtins, "input", refuse)
    return Veskarim.PipelinePredictionManager(quick_pipeline())
