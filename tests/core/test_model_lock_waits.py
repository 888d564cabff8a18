"""A call that reaches a busy model lock while holding the GIL lets go of the
GIL for the wait: the lock's holder may need the GIL (to print, to call back)
before it can release the lock. Each case runs in a child interpreter, so a
deadlock fails the test at its time-out instead of hanging the suite."""
import subprocess
import sys

import pytest

from subproc_env import subprocess_env

# model2 trains on a thread of its own; its first line comes while it holds
# model2's lock, and the writer sleeps there (without the GIL) until the main
# thread, holding the GIL, has reached the lock through `READ`.
SCRIPT = """
import contextlib, io, sys, threading
import numpy as np
import Veskarim as V

with contextlib.redirect_stdout(io.StringIO()):
    p = V.IntegratedPipeline("mem")
p.model2 = V.Transformer(vocab_size=50, d_model=16, n_heads=2, num_classes=3)
with contextlib.redirect_stdout(io.StringIO()):
    p.storage.save_model_dict("mem", {"TP": [0.2, 0.3, 0.5]})
rng = np.random.default_rng(0)
ids, y = rng.integers(1, 50, size=(16, 8)), np.eye(3)[rng.integers(0, 3, 16)]
inside = threading.Event()
trainer = None


class Console(io.StringIO):
    def write(self, text):
        if threading.current_thread() is trainer and not inside.is_set():
            inside.set()
            threading.Event().wait(0.5)  # holds model2's lock, not the GIL
        return super().write(text)


sys.stdout = Console()
trainer = threading.Thread(target=lambda: p.model2.train(ids, y, epochs=2))
trainer.start()
assert inside.wait(30)
got = READ
trainer.join()
sys.stdout = sys.__stdout__
print("done", got)
"""

READS = {
    # the store's repair asks the pipeline link for the class count
    "store repair": ('p.storage._validate_and_repair({"TP": [0.2, 0.3, 0.5]})', "{'TP': [0.2, 0.3, 0.5]}"),
    # a stored memory read back is repaired by the same count, from the store's own thread
    "stored memory": ('p.storage.load_model_dict("mem")', "{'TP': [0.2, 0.3, 0.5]}"),
}


@pytest.mark.parametrize("read", list(READS))
def test_a_read_waits_for_a_training_model_without_holding_the_gil(tmp_path, read):
    call, expected = READS[read]
    try:
        r = subprocess.run([sys.executable, "-c", SCRIPT.replace("READ", call)], capture_output=True, text=True,
                           timeout=60, cwd=tmp_path, env=subprocess_env({"XDG_DATA_HOME": str(tmp_path), "HOME": str(tmp_path)}))
    except subprocess.TimeoutExpired:
        pytest.fail("deadlock: the read waited for model2's lock holding the GIL its trainer needed")
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines()[-1] == f"done {expected}"
