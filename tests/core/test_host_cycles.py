"""Reference cycles through host objects that library objects hold: components that
hold their pipeline, held by the pipeline in turn (the everyday
`self.storage = ModelStorage(self, ...)`), and spiking objects whose callables,
generators or layer lists refer back to their owner. The cycle collector frees such
a group once nothing else refers to it, and never while a part is still in use."""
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


# ---- spiking objects whose host fields refer back to their owner --------------------------------

class Owner:
    def method(self, *args, **kwargs):
        return None


def _lif_surrogate(owner):
    owner.part = V.LIFDenseLayer(4, 3)
    owner.part.surrogate_fn = owner.method


def _lif_kwargs(owner):
    owner.part = V.LIFDenseLayer(4, 3, surrogate_kwargs={"owner": owner})


def _poisson_rng(owner):
    owner.part = V.PoissonEncoder(5)
    owner.part.rng = owner


def _dropout_rng(owner):
    owner.part = V.SpikeDropout(0.2)
    owner.part.rng = owner


def _network_utility(owner):
    owner.part = V.SNNNetwork([V.LIFDenseLayer(4, 3), V.ReadoutLayer(3, 2)])
    owner.part.utility = owner


def _network_layers(owner):
    layer = V.LIFDenseLayer(4, 3)
    layer.surrogate_kwargs = {"owner": owner}
    owner.part = V.SNNNetwork([layer, V.ReadoutLayer(3, 2)])


FIELD_CYCLES = {"lif_surrogate_fn": _lif_surrogate, "lif_surrogate_kwargs": _lif_kwargs, "poisson_rng": _poisson_rng,
                "dropout_rng": _dropout_rng, "network_utility": _network_utility, "network_layers": _network_layers}


@pytest.mark.parametrize("name", list(FIELD_CYCLES))
def test_spiking_objects_referring_back_to_their_owner_are_collected(name):
    owner = Owner()
    FIELD_CYCLES[name](owner)
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None


def test_instance_attributes_of_spiking_objects_still_take_part():
    owner = Owner()
    owner.part = V.LIFDenseLayer(4, 3)
    owner.part.note = owner  # the instance dict
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None
