"""The end-to-end scenario's console: what each answer makes of the run, over
recording stand-ins (the real run is in test_main_run.py)."""
import pytest

import Veskarim
from examplehelp import FALLBACK, scenario  # noqa: F401  (fixture)

REAL_MANAGER = Veskarim.PipelinePredictionManager

SKIP_ALL = ["N", "N", "N", "N", "", "N", "N"]
ONE_PASS = ["Y", "Y", "Y", "N", "N", "N"]  # everything once, then refuse all


def setup(**over):
    """The seven set-up answers, all skipped unless given."""
    names = ["filename", "title", "label", "agent", "memory", "cert", "key"]
    return [over.get(n, a) for n, a in zip(names, SKIP_ALL)]


# (id, answers, expected): expected keys are checked against the recorded run.
CASES = [
    ("all skipped", setup() + ONE_PASS,
     dict(memory="csv_file.pkl", cert=None, key=None, load=FALLBACK, agent="local", deploy_file=FALLBACK,
          hybrid=1, asyncs=1, deploys=1, fallback_lines=1)),
    ("lower-case n is a file name", setup(filename="n", title="t", label="l") + ONE_PASS,
     dict(load=("n", "t", "l"), deploy_file=("n", "t", "l"), fallback_lines=0)),
    ("a file without a title column falls back", setup(filename="f.csv", title="", label="l") + ONE_PASS,
     dict(load=FALLBACK, deploy_file=FALLBACK, fallback_lines=1)),
    ("a column answer N is a column name", setup(filename="f.csv", title="N", label="l") + ONE_PASS,
     dict(load=("f.csv", "N", "l"), deploy_file=("f.csv", "N", "l"))),
    ("an empty agent id is kept", setup(agent="") + ONE_PASS, dict(agent="")),
    ("memory name N is a name", setup(memory="N") + ONE_PASS, dict(memory="N")),
    ("TLS files: a path is kept, an empty answer skips", setup(cert="c.pem", key="") + ONE_PASS,
     dict(cert="c.pem", key=None)),
    ("TLS files: only upper-case N skips", setup(cert="n", key="N") + ONE_PASS, dict(cert="n", key=None)),
    ("lower-case y accepts", setup() + ["y", "y", "y", "N", "N", "N"], dict(hybrid=1, asyncs=1, deploys=1)),
    ("yes, Y with a blank and empty refuse", setup() + ["yes", "Y ", "Y", "", "N", "N"],
     dict(hybrid=0, asyncs=0, deploys=1)),
    ("only the deployment, then the first question again", setup() + ["N", "N", "Y", "N", "N", "N"],
     dict(hybrid=0, asyncs=0, deploys=1, passes=2)),
    ("refusing the third question ends the run", setup() + ["Y", "Y", "N"],
     dict(hybrid=1, asyncs=1, deploys=0, passes=1)),
    ("two passes of everything", setup() + ["Y", "Y", "Y", "Y", "Y", "Y", "N", "N", "N"],
     dict(hybrid=2, asyncs=2, deploys=2, passes=3)),
]


@pytest.mark.parametrize("answers,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_answers_shape_the_run(scenario, capsys, answers, expected):
    pending = scenario.answer(answers)
    Veskarim.PermissiveTest()
    assert pending == []
    out = capsys.readouterr().out
    assert out.rstrip().endswith("|| Program Prediction test aborted!")

    (_, memory, kw), = scenario.kinds("pipeline")
    assert memory == expected.get("memory", "csv_file.pkl")
    assert kw == dict(use_async=True, agent_port=5001, ssl_cert_file=expected.get("cert"),
                      ssl_key_file=expected.get("key"), bind_host="127.0.0.1", security_level="PRODUCTION")
    assert scenario.kinds("manager") == [("manager", dict(label_csv="ManualsTraining.txt",
                                                          target_title="window_title", label="label"))]
    if "load" in expected:
        assert scenario.kinds("load") == [("load", *expected["load"])]
    assert scenario.kinds("train") == [("train", ["t1", "t2"], [0, 1])]

    assert len(scenario.kinds("advanced")) == 2 * expected.get("hybrid", 1)
    assert len(scenario.kinds("regular")) == 2 * expected.get("hybrid", 1)
    assert len(scenario.kinds("async")) == expected.get("asyncs", 1)
    deploys = scenario.kinds("deploy")
    assert len(deploys) == expected.get("deploys", 1)
    for _, args in deploys:
        assert len(args) == 11 and args[4] is None and args[5] is None
        if "agent" in expected:
            assert args[6] == expected["agent"]
        if "deploy_file" in expected:
            assert args[7:10] == expected["deploy_file"]
    if "fallback_lines" in expected:
        assert out.count("|| Fallback to Original given files...") == expected["fallback_lines"]
        assert out.count("[=] Searching fallback filename: ManualsTraining.txt, window_title, label") == \
            expected["fallback_lines"] * len(deploys)
    if "passes" in expected:
        asked = [p for _, p in scenario.kinds("ask") if p.startswith("|| Allow Hybrid")]
        assert len(asked) == expected["passes"]


def test_collaborators_get_the_fixed_titles_rules_and_manager(scenario, capsys):
    scenario.answer(setup() + ONE_PASS)
    Veskarim.PermissiveTest()
    (_, titles, kw1), (_, pairs, kw2) = scenario.kinds("advanced")
    assert len(pairs) == 20 and titles == [t for t, _ in pairs]
    assert pairs[4] == ("Watching streamflix.example - Chrome", "break")
    assert pairs[0] == ("Opening Thesis.docx", "slight_work") and pairs[19] == ("Using Google Translate", "utility")
    assert kw1 == dict(X=None, y=None, show_proba=True)
    assert kw2 == dict(X=None, y=None, show_proba=True, top_k=4, use_transformer=True, return_attention=True)
    assert [kw for _, _, kw in scenario.kinds("regular")] == [dict(X=None, y=None, use_transformer=False),
                                                               dict(X=None, y=None, use_transformer=True)]
    (_, args), = scenario.kinds("async")
    pipeline, manager, tests, label_map, rules = args[:5]
    assert args[5:] == (None, None) and tests == pairs and label_map == {"a": 0, "b": 1}
    assert len(rules) == 42 and rules[0] == ("code|programming|develop|debug|compile|script", "focused_work")
    assert rules[41] == ("rarer|oracle|system|config|server_linux_router", "absolute rare")
    assert pipeline.distribution.predict_manager is manager
    (_, dargs), = scenario.kinds("deploy")
    assert dargs[0] is pipeline and dargs[10] is manager and dargs[1] == pairs and dargs[3] == rules


def test_without_a_terminal_every_question_takes_its_default(scenario, capsys):
    scenario.no_terminal()  # and input() stays the interpreter's own
    Veskarim.PermissiveTest()
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert "|| Insert Filename (press N to skip): N" in lines
    assert "|| Insert Memory name: " in lines
    assert "|| Insert SSL key file (press N to skip): N" in lines
    assert lines.count("|| Allow Hybrid prediction test? [Y/N]: Y") == 1
    assert lines.count("|| Do you want to test the Cohesive Agent Deployment with Async Manager? [Y/N]: N") == 1
    assert lines[-1] == "|| Program Prediction test aborted!"
    assert len(scenario.kinds("deploy")) == 1 and scenario.kinds("load") == [("load", *FALLBACK)]


def test_end_of_input_takes_the_default(scenario, capsys):
    # Typed answers first; when input ends, the rest take their defaults.
    scenario.answer(["N", "N", "N", "N", "mem", EOFError, EOFError, "Y", "N", EOFError, EOFError, EOFError,
                     EOFError])
    Veskarim.PermissiveTest()
    (_, memory, kw), = scenario.kinds("pipeline")
    assert memory == "mem" and kw["ssl_cert_file"] is None and kw["ssl_key_file"] is None
    assert (len(scenario.kinds("advanced")), len(scenario.kinds("async")), len(scenario.kinds("deploy"))) == (2, 0, 1)


def test_ctrl_c_at_a_question_ends_the_scenario(scenario):
    scenario.answer(["N", KeyboardInterrupt])
    with pytest.raises(KeyboardInterrupt):
        Veskarim.PermissiveTest()
    assert scenario.kinds("pipeline") == []


def test_an_error_of_a_collaborator_reaches_the_caller(scenario, monkeypatch):
    def refuse(*args):
        raise RuntimeError("async manager refused")

    monkeypatch.setattr(Veskarim, "AsyncWrappertest", refuse)
    scenario.answer(setup() + ["N", "Y"])
    with pytest.raises(RuntimeError, match="async manager refused"):
        Veskarim.PermissiveTest()


class DecayOnly:
    error_decay = 0.85


def test_a_missing_label_file_reaches_the_caller_as_file_not_found(scenario, monkeypatch):
    # The manager's own error, raised in C++ and carried through the scenario's
    # host call, arrives as the host raised it.
    monkeypatch.setattr(Veskarim, "PipelinePredictionManager",
                        lambda pipeline, **kw: REAL_MANAGER(DecayOnly(), label_csv="no-such-labels.csv"))
    scenario.answer(setup())
    with pytest.raises(FileNotFoundError, match="no-such-labels.csv"):
        Veskarim.PermissiveTest()
