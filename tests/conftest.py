import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter (cwd = a temp dir) and returns the CompletedProcess."""

    def run(code, *, env=None, cwd=None, args=()):
        e = dict(os.environ)
        e.update(env or {})
        return subprocess.run([sys.executable, *args, "-c", code] if code is not None else [sys.executable, *args],
                              capture_output=True, text=True, env=e, cwd=cwd or tmp_path, timeout=120)

    return run
