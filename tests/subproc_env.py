"""Environment for child interpreters started by the tests."""
import os

import Veskarim

# Subprocesses import the same build of the package as this test run.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Veskarim.__file__)))


def subprocess_env(extra=None):
    env = dict(os.environ)
    paths = [PACKAGE_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
    for k, v in (extra or {}).items():
        env[k] = v
    return env
