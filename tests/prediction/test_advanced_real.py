"""advanced_prediction_method over the library's own pipeline: models trained
by the call's training hook, a titled request answered with a label of the
label map, and two requests on two threads at once."""
import threading

import pytest

import Veskarim
from predhelp import places, quick_pipeline  # noqa: F401 (fixture)

TEXTS = [
    "write report for client", "lunch break with team", "code review meeting", "coffee break chat",
    "debug the server code", "watch youtube video", "email the client report", "play game break",
    "write unit tests code", "social media break", "design document writing", "music break relax",
]
LABELS = ["work", "break"] * 6
pytestmark = pytest.mark.skipif(not hasattr(Veskarim.IntegratedPipeline, "transformer_utilities"),
                                reason="the pipeline's training hook is not built yet")

RULES = [("report|code|email|write|design|debug|tests", "work"),
         ("break|lunch|youtube|game|music|coffee|social", "break")]


@pytest.fixture
def manager(places):
    (places["cwd"] / "labels.csv").write_text("title,label\n" + "".join(f"{t},{k}\n" for t, k in zip(TEXTS, LABELS)))
    return Veskarim.PipelinePredictionManager(quick_pipeline())


def test_a_titled_request_answers_with_a_label_of_the_label_map(manager, capsys):
    results, chosen, conf = manager.advanced_prediction_method(titles=TEXTS, label_map=manager.label_map,
                                                               rules=RULES)
    out = capsys.readouterr().out
    assert "Error in advanced prediction method" not in out
    assert chosen in manager.label_map and 0.0 <= conf <= 1.0
    assert [r["title"] for r in results] == TEXTS
    assert all(r["mlp_prediction"] in manager.label_map for r in results)


def test_two_requests_on_two_threads_at_once(manager, capsys):
    manager.advanced_prediction_method(titles=TEXTS, label_map=manager.label_map, rules=RULES)
    answers, errors = [None, None], []
    start = threading.Barrier(2)

    def ask(k):
        try:
            start.wait(10)
            answers[k] = manager.advanced_prediction_method(titles=TEXTS[k::2], label_map=manager.label_map,
                                                            rules=RULES)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=ask, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads)
    for k in range(2):
        results, chosen, conf = answers[k]
        assert [r["title"] for r in results] == TEXTS[k::2]
        assert chosen in manager.label_map
    assert "Error in advanced prediction method" not in capsys.readouterr().out
