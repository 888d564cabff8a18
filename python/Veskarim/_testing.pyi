"""Hooks into the host bridge for the project's tests."""
from __future__ import annotations

import collections.abc
import datetime
import enum
import logging
import typing

import numpy
import numpy.typing


def pyfmt_repr(arg0: typing.SupportsFloat | typing.SupportsIndex) -> str:
    ...

def pyfmt_format(arg0: typing.Any, arg1: str) -> str:
    ...

def pyfmt_percent(arg0: typing.SupportsFloat | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex) -> str:
    ...

def pyfmt_repr_str(arg0: str) -> str:
    ...

def as_mat(arg0: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
    ...

def as_vec(arg0: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
    ...

def as_nd(arg0: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
    ...

def value_roundtrip(arg0: typing.Any) -> typing.Any:
    ...

def json_roundtrip(arg0: typing.Any) -> typing.Any:
    ...

def print_line(arg0: str) -> None:
    ...

def ask(arg0: str) -> str:
    ...

def log(arg0: typing.SupportsInt | typing.SupportsIndex, arg1: str) -> None:
    ...

def guarded(arg0: typing.Any, arg1: str, arg2: bool) -> typing.Any:
    ...

def arg(arg0: str, arg1: typing.Any) -> typing.Any:
    ...

def shape_text(arg0: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> str:
    ...

def no_attribute(arg0: typing.Any, arg1: str) -> None:
    ...

def thread_states() -> int:
    ...

def thread_state_id() -> int:
    ...

def native_gil_takes(fn: typing.Any, threads: typing.SupportsInt | typing.SupportsIndex = ..., takes: typing.SupportsInt | typing.SupportsIndex = ..., wait: bool = ...) -> None:
    ...

def executor_gil_takes(fn: typing.Any, takes: typing.SupportsInt | typing.SupportsIndex = ..., wait: bool = ...) -> None:
    ...

def call_from_thread(arg0: typing.Any) -> typing.Any:
    ...

def agent_cert_set(folder: str) -> str:
    """Loads the folder's agent certificate set, or makes it when the folder has none."""
    ...

def agent_make_key() -> tuple[bytes, int, int]:
    """A new RSA key as (PKCS#8 PEM bytes, modulus bits, public exponent)."""
    ...

def agent_save_pem(path: str, data: bytes) -> None:
    """Writes a PEM file as the certificate generation does (new files 0600)."""
    ...

def decision_chain(manager: typing.Any, pipeline: typing.Any, state: dict, second: bool = ...) -> dict:
    """Runs the decision chain (and, with second, the second opinion) from the given state; returns the decision."""
    ...

def final_label(pipeline: typing.Any, voted_label: typing.Any, voted_confidence: typing.Any, sec_label: typing.Any, sec_confidence: typing.SupportsFloat | typing.SupportsIndex, correct: typing.SupportsInt | typing.SupportsIndex, sec_correct: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
    """The finish's choice between the two opinions."""
    ...

def deployment_time_scale(scale: typing.Any = ...) -> float:
    """Scales the deployment's fixed pauses (the health interval); returns the old factor."""
    ...

def discovery_sign(secret: str, message: typing.Any) -> str:
    """The discovery signature of a record."""
    ...

def discovery_verify(secret: str, message: typing.Any) -> bool:
    """Whether a record's signature verifies."""
    ...

def discovery_broadcast_address(address: typing.Any = ...) -> str:
    """Points broadcasts at another address; returns the old one."""
    ...

def discovery_broadcast_once(address: str, port: typing.SupportsInt | typing.SupportsIndex, payload: str, wait: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
    """One broadcast cycle: (ip, port, payload) of the reply, or None."""
    ...

def discovery_responder_start(secret: str, own_id: typing.SupportsInt | typing.SupportsIndex, trusted: collections.abc.Sequence[str], limit: typing.SupportsInt | typing.SupportsIndex, reply: typing.Any, host: str, port: typing.SupportsInt | typing.SupportsIndex) -> tuple[int, int]:
    """Starts a responder with fixed decisions; returns (handle, port)."""
    ...

def discovery_responder_answered(handle: typing.SupportsInt | typing.SupportsIndex) -> int:
    """Datagrams the responder answered."""
    ...

def discovery_responder_stop(handle: typing.SupportsInt | typing.SupportsIndex) -> None:
    """Closes the responder's socket."""
    ...

def json_dumps(obj: typing.Any, sort_keys: bool = ..., indent: typing.Any = ..., text_form: bool = ..., arrays_as_lists: bool = ...) -> str:
    ...

def json_loads(text: typing.Any, max_depth: typing.SupportsInt | typing.SupportsIndex = ..., max_bytes: typing.SupportsInt | typing.SupportsIndex = ..., marked_type: typing.Any = ...) -> typing.Any:
    ...

def matmul(a: typing.Any, b: typing.Any, trans_a: bool = ..., trans_b: bool = ..., c: typing.Any = ..., scale: typing.SupportsFloat | typing.SupportsIndex | None = ...) -> numpy.typing.NDArray[numpy.float64]:
    ...

def matmul_exact_rows(a: typing.Any, b: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
    ...

def pool_width() -> int:
    ...

def row_exact_products() -> bool:
    ...

def sums_of_squares(arg0: collections.abc.Sequence[typing.Any]) -> tuple[list[float], list[float]]:
    ...

def softmax_backward_rows(arg0: typing.Any, arg1: typing.Any, arg2: typing.SupportsFloat | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    ...

def simd_level() -> str:
    ...

def simd_supported() -> str:
    ...

def manager_submit(manager: typing.Any, fn: typing.Any) -> typing.Any:
    """Hand fn() to a manager's loop (run on the shared executor); None: work that runs until cancelled."""
    ...

def npz_write(arg0: dict) -> bytes:
    ...

def npz_read(arg0: bytes) -> dict:
    ...

def pipeline_link_reads(pipeline: typing.Any, x: typing.Any) -> dict:
    """The QVR score of x, the confidence threshold, the class count and model2 as the pipeline link reads them."""
    ...

def proba_over_link(pipeline: typing.Any, input_ids: typing.Any, X: typing.Any, type: typing.Any = ..., embedded: bool = ...) -> typing.Any:
    """predict_proba's road over the link of an object (the host adapter for one that is no pipeline); None when neither input is given."""
    ...

def result_queue_time_scale(scale: typing.Any = ...) -> float:
    """Scales the result queue's fixed times (age limit, retention, limits, back-off); returns the old factor."""
    ...

def result_queue_sweep(arg0: typing.Any) -> None:
    """Runs one expiry sweep of the queue now."""
    ...

def worker_pool_fail_steps(pool: typing.Any, count: typing.SupportsInt | typing.SupportsIndex, text: str, worker: typing.SupportsInt | typing.SupportsIndex = ...) -> None:
    """The next worker steps of the pool (of one worker, or any) fail with text."""
    ...

def worker_pool_busy_threads(arg0: typing.Any) -> int:
    """Prediction threads of the pool running now."""
    ...

def train_test_split(classes_or_n: typing.Any, test_share: typing.SupportsFloat | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex) -> tuple[typing.Any, typing.Any]:
    """(train rows, test rows): an int splits that many rows; a list of class ids 0..k-1 splits stratified."""
    ...

def titled_probs(model: typing.Any, input_ids: typing.Any, qvr: typing.Any = ..., embedded: bool = ...) -> typing.Any:
    """The attention classifier's probabilities from a pass that keeps no attention weights, as the regular flow's titled pass takes them."""
    ...

def top_predictions(row: typing.Any, top_k: typing.SupportsInt | typing.SupportsIndex, reverse_map: typing.Any, show_unknown: bool) -> list:
    """The ranked label list (TopPrediction rows) of a probability row, as the prediction flows build it."""
    ...
