"""Components that hold their pipeline, held by the pipeline in turn (the everyday
`self.storage = ModelStorage(self, ...)`): the cycle collector frees such a pair once
nothing else refers to it, and never while a component is still in use."""
import gc
import weakref

import pytest

import Veskarim as V


class Pipeline:
    memory_name = "mem"
    confidence_threshold = 0.45

    def QVR_Encoder(self, x):
        return 0.2

    def _get_num_classes(self):
        return 3

    def _sanitize_for_storage(self, obj):
        return obj


def _store(p):
    p.storage = V.ModelStorage(p, "mem")
    return p.storage


def _registry(p):
    p.registry = V.QueryNode(p, "mem", _store(p))
    return p.registry


def _explanations(p):
    p.explainer = V.ExplainabilityModule(p, None)
    return p.explainer


def _network(p):
    p.network_model = V.LSTMNetwork(p, 3, 4, 2, seed=1)
    return p.network_model


def _engine(p):
    # The network is held by the engine alone.
    p.lstm_engine = V.LSTMEngine(p, V.LSTMNetwork(p, 3, 4, 2, seed=1))
    return p.lstm_engine


def _ensemble(p):
    p.ensemble = V.WeightedEnsemblePredictor(p, None, "mem")
    return p.ensemble


def _cache(p):
    _store(p)
    p.answers = V.AccurateAnswerCache(p)
    return p.answers


CASES = {"model_store": _store, "node_registry": _registry, "explanations": _explanations,
         "recurrent_network": _network, "recurrent_engine": _engine, "ensemble": _ensemble, "answer_cache": _cache}


@pytest.mark.parametrize("name", list(CASES))
def test_a_pipeline_and_its_component_are_collected_together(name):
    p = Pipeline()
    component = weakref.ref(CASES[name](p))
    pipeline = weakref.ref(p)
    del p
    gc.collect()
    assert pipeline() is None and component() is None


@pytest.mark.parametrize("name", list(CASES))
def test_a_component_still_in_use_keeps_its_pipeline(name):
    p = Pipeline()
    component = CASES[name](p)
    pipeline = weakref.ref(p)
    del p
    gc.collect()
    assert pipeline() is not None
    if hasattr(component, "pipeline"):
        assert component.pipeline is pipeline()
    del component
    gc.collect()
    assert pipeline() is None
