"""The committed type stubs (python/Veskarim/*.pyi) are the ones `make stubs`
generates from this build, mypy's stubtest accepts them against the extension,
a type checker sees enum members as members, and every public class and
function says in its docstring what it is for."""
import difflib
import enum
import importlib.util
import inspect
import pathlib
import re
import shutil
import subprocess
import sys
import types

import pytest

import Veskarim as V
from subproc_env import subprocess_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = ROOT / "python" / "Veskarim"
ALLOWLIST = ROOT / "tools" / "stubtest-allowlist.txt"


def committed_stubs(tmp_path):
    """A stub-only copy of the committed stubs, for mypy's search path."""
    pkg = tmp_path / "stubs" / "Veskarim"
    pkg.mkdir(parents=True)
    for p in STUBS.glob("*.pyi"):
        shutil.copy(p, pkg / p.name)
    return pkg.parent


def run(args, tmp_path, **env):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=tmp_path, timeout=300,
                          env=subprocess_env(env))


def test_committed_stubs_match_the_extension(tmp_path):
    out = tmp_path / "generated"
    r = run([str(ROOT / "tools" / "stubs.py"), "--out", str(out)], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    new = {p.name: p.read_text() for p in out.glob("*.pyi")}
    old = {p.name: p.read_text() for p in STUBS.glob("*.pyi")}
    diff = []
    for name in sorted(new.keys() | old.keys()):
        diff += difflib.unified_diff(old.get(name, "").splitlines(), new.get(name, "").splitlines(),
                                     f"committed/{name}", f"generated/{name}", lineterm="", n=1)
    assert not diff, ("the type stubs in python/Veskarim/ differ from the extension: run `make stubs` "
                      "and commit the result\n" + "\n".join(diff[:60]))


def test_stubtest_accepts_the_stubs(tmp_path):
    r = run(["-m", "mypy.stubtest", "Veskarim", "--allowlist", str(ALLOWLIST)], tmp_path,
            MYPYPATH=str(committed_stubs(tmp_path)))
    assert r.returncode == 0, (
        "mypy.stubtest finds the committed stubs untrue to the extension. Run `make stubs` and commit the "
        "result; if the binding itself is wrong, give it host types. Only what stubtest cannot see through "
        "the extension goes into tools/stubtest-allowlist.txt, as a regular expression with a comment saying "
        "why.\n" + r.stdout + r.stderr)


def test_type_checker_sees_members_and_signatures(tmp_path):
    (tmp_path / "use.py").write_text(
        "import Veskarim as V\n"
        "level: V.TrustLevel = V.TrustLevel.FULL\n"
        "reveal_type(V.MessagePriority.HIGH)\n"
        "reveal_type(V.RequestStatus.PENDING.value)\n"
        "reveal_type(V.ThreadedMessageQueue().publish)\n"
        "V.MessagePriority.URGENT\n")
    r = run(["-m", "mypy", "--no-incremental", "use.py"], tmp_path, MYPYPATH=str(committed_stubs(tmp_path)))
    out = r.stdout
    assert 'Revealed type is "Literal[Veskarim.MessagePriority.HIGH]?"' in out, out
    assert "Revealed type is \"Literal['pending']?\"" in out, out
    assert "def (message: Veskarim.Message, timeout:" in out, out
    assert 'use.py:6: error: "type[MessagePriority]" has no attribute "URGENT"' in out, out
    assert out.count("error:") == 1, out


# Public names the system defines with no description text of their own.
NO_DOCSTRING = {"MessagePriority", "RequestStatus", "AdminRole", "SecurityError", "Message", "SecureMessage"}


def own_text(fn):
    """A function's docstring without the signature lines pybind11 writes at its head."""
    head = re.compile(r"^(\d+\. )?%s\(.*\)( -> .*)?$" % re.escape(getattr(fn, "__name__", "")))
    lines = (inspect.getdoc(fn) or "").splitlines()
    return "\n".join(ln for ln in lines if not head.match(ln) and ln != "Overloaded function.").strip()


def public_api():
    """(name, docstring) of every public class of the package and every public function and method."""
    for name in V.__all__:
        obj = getattr(V, name)
        if name.startswith("_") or isinstance(obj, types.ModuleType):
            continue
        if isinstance(obj, type):
            if not obj.__module__.startswith("Veskarim"):
                continue  # a host class the package re-exports
            yield name, vars(obj).get("__doc__")
            if issubclass(obj, (enum.Enum, BaseException)):
                continue
            for attr, value in vars(obj).items():
                fn = getattr(value, "__func__", value)
                if not attr.startswith("_") and callable(fn) and not isinstance(value, (type, property)):
                    yield f"{name}.{attr}", own_text(fn)
        elif callable(obj):
            yield name, own_text(obj)


def test_every_public_class_and_function_has_a_docstring():
    missing = sorted(name for name, doc in public_api() if not (doc or "").strip() and name not in NO_DOCSTRING)
    assert not missing, (
        "public classes and functions without a docstring: " + ", ".join(missing) + "\nGive each a one-line "
        "docstring in its binding saying what it is for (the last argument of def / py::class_), then run "
        "`make stubs`.")



def test_type_checker_sees_what_the_pipeline_and_the_deployment_answer(tmp_path):
    (tmp_path / "use.py").write_text(
        "import Veskarim as V\n"
        "p = V.IntegratedPipeline(memory_name='m')\n"
        "reveal_type(p.prediction_batch(['a title']))\n"
        "reveal_type(p.mlp_predict(['a title']))\n"
        "reveal_type(p.predict_single('a title'))\n"
        "reveal_type(p.reverse_map[0])\n"
        "reveal_type(p.distribution.remote_agents)\n"
        "reveal_type(V.CohesiveAgentDeployment.start)\n"
        "p.freeze_learning = True\n")
    r = run(["-m", "mypy", "--no-incremental", "use.py"], tmp_path, MYPYPATH=str(committed_stubs(tmp_path)))
    out = r.stdout
    rows = 'numpy.ndarray[tuple[Any, ...], numpy.dtype[numpy.float64]]'
    assert out.count(f'Revealed type is "{rows}"') == 2, out
    assert 'use.py:5: note: Revealed type is "dict[str, Any]"' in out, out
    assert 'use.py:6: note: Revealed type is "str"' in out, out
    assert 'use.py:7: note: Revealed type is "dict[Any, dict[str, Any]]"' in out, out
    assert ("def (self: Veskarim.CohesiveAgentDeployment, bootstrap_token: str | None =, "
            "skip_discovery: bool =) -> typing.Coroutine[Any, Any, bool]") in out, out
    assert "error:" not in out, out


@pytest.mark.parametrize("cls, names", [
    ("IntegratedPipeline", ("autonomous", "freeze_learning", "mlp_training_epochs", "transformer_training_epochs",
                            "lstm_training_epochs")),
])
def test_the_settings_a_user_sets_say_what_they_do(cls, names):
    assert [n for n in names if not (getattr(V, cls).__dict__[n].__doc__ or "").strip()] == []


def stub_tool():
    spec = importlib.util.spec_from_file_location("stubs_tool", ROOT / "tools" / "stubs.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_the_instance_attributes_the_stubs_declare_exist(capsys):
    p = V.IntegratedPipeline(memory_name="stub-attributes")
    capsys.readouterr()
    objects = {"IntegratedPipeline": p, "AgentDistributedInference": p.distribution}
    declared = stub_tool().INSTANCE_ATTRIBUTES
    assert set(declared) <= set(objects)
    missing = [f"{cls}.{name}" for cls, attrs in declared.items() for name, _, _ in attrs
               if name not in vars(objects[cls])]
    assert missing == []
