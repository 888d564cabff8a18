"""Fixtures of the explanation module's tests: a stand-in pipeline and a module over it."""
import pytest

import Veskarim
from pipeline_standin import StandInPipeline


@pytest.fixture
def pipe():
    return StandInPipeline()


@pytest.fixture
def mod(pipe, capsys):
    m = Veskarim.ExplainabilityModule(pipe, None)
    capsys.readouterr()
    return m
