"""The README's "Classify your own titles" example, run as written: its first
block trains on the flows' titles and classifies two new ones, its second
block, in a new process with the same memory name, gives the same answers; the
third reads the file through a prediction manager."""
import pathlib
import re
import shutil

from predhelp import DATA, needs_training_hook

pytestmark = needs_training_hook

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example_blocks():
    text = README.read_text(encoding="utf-8")
    section = text.split("## Classify your own titles", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_example_answers_the_same_after_a_restart(tmp_path, run_python):
    train, later = example_blocks()[:2]
    shutil.copy(DATA / "flows_titles.csv", tmp_path / "titles.csv")
    env = {"XDG_DATA_HOME": str(tmp_path / "xdg")}
    answers = []
    for code in (train, later):
        r = run_python(code, env=env, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        answers.append(r.stdout.splitlines()[-1])
    assert answers[0] == answers[1] == "['coding', 'email']"


def test_the_prediction_manager_example_reads_the_file_and_answers(tmp_path, run_python):
    code = example_blocks()[2]
    shutil.copy(DATA / "flows_titles.csv", tmp_path / "titles.csv")
    r = run_python(code, env={"XDG_DATA_HOME": str(tmp_path / "xdg")}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "['coding', 'email']"
