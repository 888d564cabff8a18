"""The decision chain over the library's own pipeline: a request that needs
the ensemble and whose vote does not settle it goes through the chain, the
second opinion and the finish, and answers with a label of the label map."""
import pytest

import Veskarim
from predhelp import flows_manager, places  # noqa: F401 (fixtures)
from test_advanced_real import RULES, TEXTS, manager  # noqa: F401 (fixture)

pytestmark = pytest.mark.skipif(not hasattr(Veskarim.IntegratedPipeline, "transformer_utilities"),
                                reason="the pipeline's training hook is not built yet")


def test_an_unsettled_request_goes_through_the_chain_and_answers_with_a_known_label(manager, capsys):
    # Large error tallies call for the ensemble.
    manager.error_counts[:] = 5.0
    manager.advanced_prediction_method(titles=TEXTS, label_map=manager.label_map, rules=RULES)
    capsys.readouterr()
    manager.error_counts[:] = 5.0
    results, chosen, conf = manager.advanced_prediction_method(titles=TEXTS[:6], label_map=manager.label_map,
                                                               rules=RULES)
    out = capsys.readouterr().out
    assert "Error in advanced prediction method" not in out
    assert "[=] Ensemble method triggered by: error_rate" in out
    if "[🎯] Proper Confidence of Final chosen label" not in out:
        # The vote did not settle it: the chain, the second opinion and the finish ran.
        assert ("[🎯] Final chosen label for input: " in out) != ("[⚠️] Final prediction is " in out)
        assert "========== Second Prediction Initiative ==========" in out
        assert "[🔍] Pipelines Cache Cleaned!" in out
        assert results[0]["sec_predicted"] in manager.label_map
    assert chosen in manager.label_map and 0.0 <= conf <= 1.0
    assert [r["title"] for r in results] == TEXTS[:6]
