"""The committed type stubs (python/Veskarim/*.pyi) are the ones `make stubs`
generates from this build, mypy's stubtest accepts them against the extension,
and a type checker sees enum members as members."""
import difflib
import pathlib
import shutil
import subprocess
import sys

from conftest import subprocess_env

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
    assert r.returncode == 0, r.stdout + r.stderr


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
