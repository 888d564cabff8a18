"""
Veskarim: hybrid neural text classification with ensemble, explanations,
model store and service layers, implemented in C++.
"""
from __future__ import annotations
import _thread
import builtins
from builtins import TimeoutError as FutureTimeoutError
import collections.abc
import enum
import logging
import numpy
import numpy.typing
import re
import typing
from . import _veskarim
from . import _testing
__all__: list = ['FutureTimeoutError', '_OPT_AVAILABLE', '_WEIGHT_CORE_AVAILABLE', 'logger', '_PipelineLock', '_integrated_pipeline_lock', 'MessagePriority', 'WrapperState', 'AsyncTask', 'TrustLevel', 'RequestStatus', 'AsyncRequest', 'SecureMessage', 'Message', 'SecurityConfig', 'SecurityLevel', 'SecurityError', 'AdminRole', 'SingletonMeta', 'Singleton', '_Coroutine', '_KFoldSplitIterator', '_TextList', '_TransformerCache', '_testing', 'GeometricWeightShaping', 'sigmoid', 'sigmoid_deriv', 'tanh_deriv', 'Activation', 'Loss', 'HNSW', 'PerHeadMemory', 'Transformer', 'Dense', 'SoftmaxOutput', 'AdamOptimizer', 'MLP', 'LSTMCell', 'LSTMNetwork', 'LSTMEngine', 'AsyncMessageQueue', 'ThreadedMessageQueue', 'RateLimiter', 'InputSanitizer', 'ApiKeyManager']
class _PipelineLock:
    """
    The process-wide pipeline construction lock (not re-entrant).
    """
    def __enter__(self) -> bool:
        ...
    def __exit__(self, *args) -> None:
        ...
    def acquire(self, blocking: bool = True, timeout: typing.SupportsFloat | typing.SupportsIndex = -1.0) -> bool:
        ...
    def locked(self) -> bool:
        ...
    def release(self) -> None:
        ...
class MessagePriority(enum.Enum):
    CRITICAL: typing.ClassVar[MessagePriority]
    HIGH: typing.ClassVar[MessagePriority]
    LOW: typing.ClassVar[MessagePriority]
    NORMAL: typing.ClassVar[MessagePriority]
class WrapperState(enum.Enum):
    ERROR: typing.ClassVar[WrapperState]
    RUNNING: typing.ClassVar[WrapperState]
    STARTING: typing.ClassVar[WrapperState]
    STOPPED: typing.ClassVar[WrapperState]
    STOPPING: typing.ClassVar[WrapperState]
    UNINITIALIZED: typing.ClassVar[WrapperState]
class AsyncTask:
    """
    Track async tasks for proper cleanup.
    """
    __hash__: typing.ClassVar[None] = None
    __match_args__: typing.ClassVar[tuple] = ('id', 'future', 'created_at', 'callback', 'timeout')
    callback: typing.Any
    created_at: typing.Any
    future: typing.Any
    id: typing.Any
    timeout: typing.Any
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __init__(self, *args, **kwargs) -> None:
        ...
    def __repr__(self) -> str:
        ...
class TrustLevel(enum.IntEnum):
    BASIC: typing.ClassVar[TrustLevel]
    FULL: typing.ClassVar[TrustLevel]
    HIGH: typing.ClassVar[TrustLevel]
    STANDARD: typing.ClassVar[TrustLevel]
    UNTRUSTED: typing.ClassVar[TrustLevel]
class RequestStatus(enum.Enum):
    COMPLETED: typing.ClassVar[RequestStatus]
    FAILED: typing.ClassVar[RequestStatus]
    PENDING: typing.ClassVar[RequestStatus]
    PROCESSING: typing.ClassVar[RequestStatus]
    TIMEOUT: typing.ClassVar[RequestStatus]
class AsyncRequest:
    """
    Track an async prediction request
    """
    __hash__: typing.ClassVar[None] = None
    __match_args__: typing.ClassVar[tuple] = ('request_id', 'texts', 'api_key', 'client_ip', 'callback', 'webhook_url', 'created_at', 'status', 'result', 'error', 'completed_at')
    api_key: typing.Any
    callback: typing.Any
    client_ip: typing.Any
    completed_at: typing.Any
    created_at: typing.Any
    error: typing.Any
    request_id: typing.Any
    result: typing.Any
    status: Enum
    texts: typing.Any
    webhook_url: typing.Any
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __init__(self, *args, **kwargs) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def age(self) -> float:
        ...
    @property
    def is_expired(self) -> bool:
        ...
class SecureMessage:
    __hash__: typing.ClassVar[None] = None
    __match_args__: typing.ClassVar[tuple] = ('id', 'type', 'payload', 'timestamp', 'signature')
    id: typing.Any
    payload: typing.Any
    signature: typing.Any
    timestamp: typing.Any
    type: typing.Any
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __init__(self, *args, **kwargs) -> None:
        ...
    def __repr__(self) -> str:
        ...
class Message:
    __match_args__: typing.ClassVar[tuple] = ('id', 'type', 'sender', 'recipient', 'payload', 'timestamp', 'priority', 'callback', 'retry_count', 'max_retries', 'timeout', 'created_at', 'trust')
    callback: typing.Any
    created_at: typing.Any
    id: typing.Any
    max_retries: typing.Any
    payload: typing.Any
    priority: typing.Any
    recipient: typing.Any
    retry_count: typing.Any
    sender: typing.Any
    timeout: typing.Any
    timestamp: typing.Any
    trust: typing.Any
    type: typing.Any
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        """
        Equality comparison.
        """
    def __ge__(self, arg0: typing.Any) -> typing.Any:
        """
        Greater than or equal.
        """
    def __gt__(self, arg0: typing.Any) -> typing.Any:
        """
        Greater than.
        """
    def __hash__(self) -> int:
        """
        Message hashable
        """
    def __init__(self, *args, **kwargs) -> None:
        ...
    def __le__(self, arg0: typing.Any) -> typing.Any:
        """
        Less than or equal.
        """
    def __lt__(self, arg0: typing.Any) -> typing.Any:
        """
        Less than comparison for priority queue.
        """
    def __ne__(self, arg0: typing.Any) -> typing.Any:
        """
        Not equal.
        """
    def __repr__(self) -> str:
        ...
    @property
    def age(self) -> float:
        """
        Age of message in seconds.
        """
    @property
    def degrade_trust(self) -> None:
        ...
    @property
    def is_expired(self) -> bool:
        """
        Check if message has expired.
        """
    @property
    def proper_trust(self) -> bool:
        ...
class SecurityConfig:
    """
    Security configuration for async manager
    """
    __hash__: typing.ClassVar[None] = None
    __match_args__: typing.ClassVar[tuple] = ('max_text_length', 'max_queue_size', 'max_pending_tasks', 'rate_limit_requests', 'rate_limit_window', 'request_timeout', 'max_concurrent', 'enable_auth', 'allowed_ips', 'blocklisted_ips', 'require_api_key', 'api_key_rotation_days', 'admin_bypass_rate_limit', 'admin_bypass_ip_check', 'enforce_admin_ip_whitelist', 'admin_allowed_ips', 'admin_rate_limit', 'log_all_admin_actions', 'min_start_interval', 'max_consecutive_failures', 'max_cpu_percent', 'max_memory_percent', 'min_disk_space_mb', 'rate_limit_per_ip', 'require_bootstrap_auth', 'bootstrap_token_hash')
    admin_bypass_ip_check: bool
    admin_bypass_rate_limit: bool
    bootstrap_token_hash: str | None
    enable_auth: bool
    enforce_admin_ip_whitelist: bool
    log_all_admin_actions: bool
    rate_limit_per_ip: bool
    require_api_key: bool
    require_bootstrap_auth: bool
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __init__(self, *args, **kwargs) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def admin_allowed_ips(self) -> ...:
        ...
    @admin_allowed_ips.setter
    def admin_allowed_ips(self, arg1: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def admin_rate_limit(self) -> int:
        ...
    @admin_rate_limit.setter
    def admin_rate_limit(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def allowed_ips(self) -> ...:
        ...
    @allowed_ips.setter
    def allowed_ips(self, arg1: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def api_key_rotation_days(self) -> int:
        ...
    @api_key_rotation_days.setter
    def api_key_rotation_days(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def blocklisted_ips(self) -> ...:
        ...
    @blocklisted_ips.setter
    def blocklisted_ips(self, arg1: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def max_concurrent(self) -> int:
        ...
    @max_concurrent.setter
    def max_concurrent(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_consecutive_failures(self) -> int:
        ...
    @max_consecutive_failures.setter
    def max_consecutive_failures(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_cpu_percent(self) -> float:
        ...
    @max_cpu_percent.setter
    def max_cpu_percent(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def max_memory_percent(self) -> float:
        ...
    @max_memory_percent.setter
    def max_memory_percent(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def max_pending_tasks(self) -> int:
        ...
    @max_pending_tasks.setter
    def max_pending_tasks(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_queue_size(self) -> int:
        ...
    @max_queue_size.setter
    def max_queue_size(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_text_length(self) -> int:
        ...
    @max_text_length.setter
    def max_text_length(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def min_disk_space_mb(self) -> int:
        ...
    @min_disk_space_mb.setter
    def min_disk_space_mb(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def min_start_interval(self) -> float:
        ...
    @min_start_interval.setter
    def min_start_interval(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def rate_limit_requests(self) -> int:
        ...
    @rate_limit_requests.setter
    def rate_limit_requests(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def rate_limit_window(self) -> int:
        ...
    @rate_limit_window.setter
    def rate_limit_window(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def request_timeout(self) -> float:
        ...
    @request_timeout.setter
    def request_timeout(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class SecurityLevel(enum.Enum):
    DEVELOPMENT: typing.ClassVar[SecurityLevel]
    HARDENED: typing.ClassVar[SecurityLevel]
    PRODUCTION: typing.ClassVar[SecurityLevel]
    STAGING: typing.ClassVar[SecurityLevel]
class SecurityError(Exception):
    pass
class AdminRole(enum.Enum):
    ADMIN: typing.ClassVar[AdminRole]
    AUDITOR: typing.ClassVar[AdminRole]
    OPERATOR: typing.ClassVar[AdminRole]
class SingletonMeta(type):
    """
    Thread-safe singleton metaclass
    """
    _instances: typing.ClassVar[dict] = {}
    _lock: typing.ClassVar[_thread.RLock]
    @staticmethod
    def clear_instance(mcs: typing.Any, target_class: typing.Any) -> None:
        """
        Clear singleton instance (useful for testing)
        """
    @staticmethod
    def get_instance(mcs: typing.Any, target_class: typing.Any) -> typing.Any:
        """
        Get instance without creating
        """
    def __call__(self, *args, **kwargs) -> typing.Any:
        ...
class Singleton:
    """
    Base singleton class - inherit from this
    """
    _initialized: typing.ClassVar[bool] = False
    @staticmethod
    def __init__(*args, **kwargs):
        """
        _singleton_init(self: object, *args, **kwargs) -> None
        """
    @staticmethod
    def __new__(arg0: typing.Any, *args, **kwargs) -> typing.Any:
        ...
class _Coroutine:
    """
    A coroutine whose work runs in C++.
    """
    def __await__(self) -> typing.Any:
        ...
    def __iter__(self) -> typing.Any:
        ...
    def __next__(self) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def close(self) -> None:
        ...
    def send(self, value: typing.Any) -> typing.Any:
        ...
    def throw(self, typ: typing.Any, val: typing.Any = None, tb: typing.Any = None) -> typing.Any:
        ...
class _KFoldSplitIterator:
    """
    The folds of MLP.k_fold_split, handed out one at a time.
    """
    def __iter__(self) -> typing.Any:
        ...
    def __next__(self) -> tuple:
        ...
class _TextList:
    """
    A list of texts held by a C++ record; edits reach the record.
    """
    __hash__: typing.ClassVar[None] = None
    def __contains__(self, arg0: typing.Any) -> bool:
        ...
    def __delitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __getitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> str:
        ...
    def __iter__(self) -> collections.abc.Iterator:
        ...
    def __len__(self) -> int:
        ...
    def __repr__(self) -> str:
        ...
    def __setitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: str) -> None:
        ...
    def append(self, arg0: str) -> None:
        ...
    def clear(self) -> None:
        ...
    def copy(self) -> list[str]:
        ...
    def count(self, arg0: str) -> int:
        ...
    def extend(self, arg0: collections.abc.Sequence[str]) -> None:
        ...
    def index(self, arg0: str) -> int:
        ...
    def insert(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: str) -> None:
        ...
    def pop(self, index: typing.SupportsInt | typing.SupportsIndex = -1) -> str:
        ...
    def remove(self, arg0: str) -> None:
        ...
class _TransformerCache:
    """
    The attention classifier's forward cache: the arrays of its last pass by key. Reads return copies.
    """
    def __contains__(self, arg0: typing.Any) -> bool:
        ...
    def __delitem__(self, arg0: str) -> None:
        ...
    def __getitem__(self, arg0: str) -> typing.Any:
        ...
    def __iter__(self) -> collections.abc.Iterator:
        ...
    def __len__(self) -> int:
        ...
    def __repr__(self) -> str:
        ...
    def __setitem__(self, arg0: str, arg1: typing.Any) -> None:
        ...
    def clear(self) -> None:
        ...
    def get(self, key: str, default: typing.Any = None) -> typing.Any:
        ...
    def items(self) -> list:
        ...
    def keys(self) -> list:
        ...
    def pop(self, key: str, default: typing.Any = ...) -> typing.Any:
        ...
    def values(self) -> list:
        ...
class GeometricWeightShaping:
    def QVR_Encoder(self, x: typing.Any) -> float:
        ...
    def __init__(self, input_size: typing.SupportsInt | typing.SupportsIndex, output_size: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def anisotropy_measurement(self, x: typing.Any) -> float:
        ...
    def eigenvalue_encoder(self, x: typing.Any) -> tuple[int, numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        ...
    def spectral_signature(self, x: typing.Any, structured_noise: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 5) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def spectral_similarity(self, a: typing.Any, b: typing.Any, structured_noise: typing.Any) -> float:
        ...
    def tolvic_weight_shaping(self, x: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def weight_shaping(self, x: typing.Any, type: typing.Any = None) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def input_size(self) -> int:
        ...
    @input_size.setter
    def input_size(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def output_size(self) -> int:
        ...
    @output_size.setter
    def output_size(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class Activation:
    @staticmethod
    def relu(x: typing.Any) -> typing.Any:
        """
        Element-wise max(0, x).
        """
    @staticmethod
    def relu_derivative(x: typing.Any) -> typing.Any:
        """
        1.0 where x > 0, else 0.0 (float64).
        """
    @staticmethod
    def sigmoid(x: typing.Any) -> typing.Any:
        """
        Logistic function 1 / (1 + exp(-x)), unclipped.
        """
    @staticmethod
    def sigmoid_derivative(x: typing.Any) -> typing.Any:
        """
        sigmoid(x) * (1 - sigmoid(x)) from the pre-activation x.
        """
    @staticmethod
    def softmax(x: typing.Any) -> typing.Any:
        """
        Softmax along the last axis (over all elements for 1-D input), shifted by the maximum.
        """
    def __init__(self) -> None:
        ...
class Loss:
    @staticmethod
    def categorical_crossentropy(y_true: typing.Any, y_pred: typing.Any) -> float:
        """
        Mean per-row categorical cross-entropy of probability rows.
        """
    @staticmethod
    def softmax_crossentropy_derivative(y_true: typing.Any, y_pred: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        """
        Gradient of the mean cross-entropy with respect to the logits: (y_pred - y_true) / rows.
        """
    def __init__(self) -> None:
        ...
class HNSW:
    metric: str
    seed: typing.Any
    def __init__(self, dim: typing.SupportsInt | typing.SupportsIndex, M: typing.SupportsInt | typing.SupportsIndex = 16, ef_construction: typing.SupportsInt | typing.SupportsIndex = 100, metric: str = 'euclidean', seed: typing.Any = None) -> None:
        ...
    def _distance(self, a: typing.Any, b: typing.Any) -> float:
        ...
    def _prune(self, node: typing.SupportsInt | typing.SupportsIndex, layer: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def _random_level(self) -> int:
        ...
    def _restore(self, snapshot: typing.Any) -> None:
        """
        Replaces the index's state by a snapshot from to_dict (validated; all or nothing).
        """
    def _rng_state_to_json(self, state: typing.Any) -> list:
        ...
    def _search_layer(self, query: typing.Any, entry_points: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], ef: typing.SupportsInt | typing.SupportsIndex, layer: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def _select_neighbors_heuristic(self, query: typing.Any, candidates: collections.abc.Sequence[tuple[typing.SupportsFloat | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex]], m: typing.SupportsInt | typing.SupportsIndex) -> list[int]:
        ...
    def insert(self, vector: typing.Any) -> int:
        ...
    def search(self, query: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 5, ef: typing.Any = None) -> list:
        ...
    def to_dict(self) -> dict:
        ...
    @property
    def M(self) -> int:
        ...
    @M.setter
    def M(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def M0(self) -> int:
        ...
    @property
    def dim(self) -> int:
        ...
    @property
    def ef_construction(self) -> int:
        ...
    @ef_construction.setter
    def ef_construction(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def entry_point(self) -> int:
        ...
    @property
    def mL(self) -> float:
        ...
    @property
    def max_level(self) -> int:
        ...
    @property
    def max_level_of(self) -> list[int]:
        ...
    @property
    def neighbors(self) -> list:
        ...
    @property
    def vectors(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        The stored vectors as a (nodes, dim) float32 array (a copy); row i is node i.
        """
class PerHeadMemory:
    metric: str
    def __init__(self, n_heads: typing.SupportsInt | typing.SupportsIndex, head_dim: typing.SupportsInt | typing.SupportsIndex, capacity: typing.SupportsInt | typing.SupportsIndex = 4000, memory_k: typing.SupportsInt | typing.SupportsIndex = 8, metric: str = 'euclidean', M: typing.SupportsInt | typing.SupportsIndex = 16, evict_fraction: typing.SupportsFloat | typing.SupportsIndex = 0.1, ef_construction: typing.SupportsInt | typing.SupportsIndex = 100, seed: typing.Any = 42) -> None:
        ...
    def _evict_and_rebuild(self, h: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def _restore(self, snapshot: typing.Any) -> None:
        """
        Replaces the memory's state by a snapshot from to_dict (validated; all or nothing).
        """
    def retrieve(self, Q: typing.Any) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]:
        ...
    def to_dict(self) -> dict:
        ...
    def write(self, K: typing.Any, V: typing.Any) -> None:
        ...
    @property
    def M(self) -> int:
        ...
    @property
    def _count(self) -> list[int]:
        ...
    @property
    def _head_seeds(self) -> list:
        ...
    @property
    def capacity(self) -> int:
        ...
    @capacity.setter
    def capacity(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def ef_construction(self) -> int:
        ...
    @property
    def evict_batch(self) -> int:
        ...
    @evict_batch.setter
    def evict_batch(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def head_dim(self) -> int:
        ...
    @property
    def hnsw_arch(self) -> HNSW:
        ...
    @property
    def indices(self) -> list[HNSW]:
        ...
    @property
    def memory_k(self) -> int:
        ...
    @memory_k.setter
    def memory_k(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def n_heads(self) -> int:
        ...
    @property
    def proper_seed(self) -> list:
        ...
    @property
    def seed(self) -> typing.Any:
        ...
    @property
    def values(self) -> list:
        ...
class Transformer:
    """
    Attention text classifier: one encoder block over token-id sequences.
    """
    encoded: bool
    def QVR_Encoder(self, x: typing.Any) -> typing.Any:
        ...
    def __init__(self, vocab_size: typing.SupportsInt | typing.SupportsIndex, d_model: typing.SupportsInt | typing.SupportsIndex = 8, n_heads: typing.SupportsInt | typing.SupportsIndex = 2, num_classes: typing.SupportsInt | typing.SupportsIndex = 7, learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.01, attn_dropout: typing.SupportsFloat | typing.SupportsIndex = 0.0, ffn_dropout: typing.SupportsFloat | typing.SupportsIndex = 0.0, weight_decay: typing.SupportsFloat | typing.SupportsIndex = 0.0001) -> None:
        ...
    def _clear_forward_cache(self, keep_essential: typing.Any = True, max_age_forward_passes: typing.SupportsInt | typing.SupportsIndex = 5) -> None:
        ...
    def _get_attn_scale(self, d_k: typing.SupportsFloat | typing.SupportsIndex) -> float:
        ...
    def _handle_indices(self, input_ids: typing.Any, dtype: typing.Any = None) -> numpy.ndarray:
        ...
    def _sanitize_string_chars(self, x: typing.Any) -> typing.Any:
        ...
    def anisotropy_measurement(self, x: typing.Any) -> float:
        ...
    def apply_update(self, param: typing.Any, grad: typing.Any, lr: typing.SupportsFloat | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def attention(self, Q: typing.Any, K: typing.Any, V: typing.Any, mask: typing.Any = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        ...
    def attention_quality_computing(self, attn_weights: typing.Any, QVR: typing.Any = None, mask: typing.Any = None) -> float:
        ...
    def batch_padding_utility(self, sequences: typing.Any, pad_token_id: typing.SupportsInt | typing.SupportsIndex = 0) -> numpy.ndarray:
        ...
    def clip_gradients(self, grads: typing.Any, max_norm: typing.Any = 1.0) -> tuple[dict, float]:
        ...
    def dropout(self, x: typing.Any, rate: typing.SupportsFloat | typing.SupportsIndex = 0.1, training: typing.Any = True, alpha: typing.Any = None) -> tuple:
        ...
    def dynamic_backward(self, d_logits: typing.Any, lr: typing.SupportsFloat | typing.SupportsIndex = 0.01, max_norm: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> typing.Any:
        ...
    def fixed_attention_backward(self, d_logits: typing.Any, lr: typing.SupportsFloat | typing.SupportsIndex = 0.01, max_norm: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def forward(self, input_ids: typing.Any, QVR: typing.Any = None, _update_quality_matrix: typing.Any = None, embedded: bool = False, pad_token_id: typing.SupportsInt | typing.SupportsIndex = 0, training: typing.Any = True, attn_dropout: typing.SupportsFloat | typing.SupportsIndex = 0.1, ffn_dropout: typing.SupportsFloat | typing.SupportsIndex = 0.1) -> tuple:
        ...
    def layer_norm(self, x: typing.Any, scale: typing.Any, shift: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def layer_norm_backward(self, d_out: typing.Any, x: typing.Any, scale: typing.Any, shift: typing.Any, mean: typing.Any = None, var: typing.Any = None) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def layer_norm_with_cache(self, x: typing.Any, scale: typing.Any, shift: typing.Any, eps: typing.SupportsFloat | typing.SupportsIndex = 1e-05) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        ...
    def learning_rate_warm_up(self, epoch: typing.SupportsInt | typing.SupportsIndex, epochs: typing.SupportsInt | typing.SupportsIndex, lr_base: typing.SupportsFloat | typing.SupportsIndex, schedule: str = 'cosine_warmup', warmup_frac: typing.SupportsFloat | typing.SupportsIndex = 0.1) -> float:
        ...
    def multi_head_attention(self, x: typing.Any, mask: typing.Any = None, alpha: typing.Any = None, W_q_mix: typing.Any = None, W_k_mix: typing.Any = None, W_v_mix: typing.Any = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        ...
    def padding_mask_utility(self, input_ids: typing.Any, pad_token_id: typing.Any = 0) -> typing.Any:
        ...
    def predict(self, input_ids: typing.Any, embedded: bool = False) -> tuple[numpy.typing.NDArray[numpy.int64], ..., ...]:
        ...
    def robust_attention_quality_computing(self, attn_weights: typing.Any, QVR: typing.Any = None, mask: typing.Any = None) -> float:
        ...
    def smoothing_labels_utility(self, y_true: typing.Any, smoothing: typing.SupportsFloat | typing.SupportsIndex = 0.1) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def softmax(self, x: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def train(self, input_ids_list: typing.Any, y_true_list: typing.Any, epochs: typing.SupportsInt | typing.SupportsIndex = 100, mode: typing.Any = None, lr: typing.Any = 0.01, embedded: bool = False, max_norm: typing.SupportsFloat | typing.SupportsIndex = 1.0, schedule: str = 'cosine_warmup', pad_token_id: typing.SupportsInt | typing.SupportsIndex = 0, batch_size: typing.Any = None) -> typing.Any:
        ...
    def train_step(self, input_ids: typing.Any, epoch: typing.Any, y_true: typing.Any, lr: typing.SupportsFloat | typing.SupportsIndex = 0.01, QVR: typing.Any = None, mode: typing.Any = None, embedded: bool = False, max_norm: typing.SupportsFloat | typing.SupportsIndex = 1.0, pad_token_id: typing.SupportsInt | typing.SupportsIndex = 0, y_true_smooth: typing.Any = None) -> tuple[typing.Any, float]:
        ...
    @property
    def W_k(self) -> numpy.ndarray:
        ...
    @W_k.setter
    def W_k(self, arg1: typing.Any) -> None:
        ...
    @property
    def W_k_fixed(self) -> numpy.ndarray:
        ...
    @W_k_fixed.setter
    def W_k_fixed(self, arg1: typing.Any) -> None:
        ...
    @property
    def W_o(self) -> numpy.ndarray:
        ...
    @W_o.setter
    def W_o(self, arg1: typing.Any) -> None:
        ...
    @property
    def W_q(self) -> numpy.ndarray:
        ...
    @W_q.setter
    def W_q(self, arg1: typing.Any) -> None:
        ...
    @property
    def W_q_fixed(self) -> numpy.ndarray:
        ...
    @W_q_fixed.setter
    def W_q_fixed(self, arg1: typing.Any) -> None:
        ...
    @property
    def W_v(self) -> numpy.ndarray:
        ...
    @W_v.setter
    def W_v(self, arg1: typing.Any) -> None:
        ...
    @property
    def W_v_fixed(self) -> numpy.ndarray:
        ...
    @W_v_fixed.setter
    def W_v_fixed(self, arg1: typing.Any) -> None:
        ...
    @property
    def _attn_quality_step(self) -> int:
        ...
    @_attn_quality_step.setter
    def _attn_quality_step(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def _attn_scale(self) -> float | None:
        ...
    @_attn_scale.setter
    def _attn_scale(self, arg0: typing.SupportsFloat | typing.SupportsIndex | None) -> None:
        ...
    @property
    def _cached_attn_quality(self) -> float:
        ...
    @_cached_attn_quality.setter
    def _cached_attn_quality(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def _forward_count(self) -> int:
        ...
    @_forward_count.setter
    def _forward_count(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def alpha(self) -> float:
        ...
    @alpha.setter
    def alpha(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def attn_dropout_rate(self) -> float:
        ...
    @attn_dropout_rate.setter
    def attn_dropout_rate(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def cache(self) -> _TransformerCache:
        ...
    @property
    def d_model(self) -> int:
        ...
    @property
    def ffn1(self) -> numpy.ndarray:
        ...
    @ffn1.setter
    def ffn1(self, arg1: typing.Any) -> None:
        ...
    @property
    def ffn2(self) -> numpy.ndarray:
        ...
    @ffn2.setter
    def ffn2(self, arg1: typing.Any) -> None:
        ...
    @property
    def ffn_dropout_rate(self) -> float:
        ...
    @ffn_dropout_rate.setter
    def ffn_dropout_rate(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def head_dim(self) -> int:
        ...
    @property
    def ln1_scale(self) -> numpy.ndarray:
        ...
    @ln1_scale.setter
    def ln1_scale(self, arg1: typing.Any) -> None:
        ...
    @property
    def ln1_shift(self) -> numpy.ndarray:
        ...
    @ln1_shift.setter
    def ln1_shift(self, arg1: typing.Any) -> None:
        ...
    @property
    def ln2_scale(self) -> numpy.ndarray:
        ...
    @ln2_scale.setter
    def ln2_scale(self, arg1: typing.Any) -> None:
        ...
    @property
    def ln2_shift(self) -> numpy.ndarray:
        ...
    @ln2_shift.setter
    def ln2_shift(self, arg1: typing.Any) -> None:
        ...
    @property
    def memory(self) -> PerHeadMemory:
        ...
    @property
    def n_heads(self) -> int:
        ...
    @property
    def output(self) -> numpy.ndarray:
        ...
    @output.setter
    def output(self, arg1: typing.Any) -> None:
        ...
    @property
    def output_bias(self) -> numpy.ndarray:
        ...
    @output_bias.setter
    def output_bias(self, arg1: typing.Any) -> None:
        ...
    @property
    def pos_embedding(self) -> numpy.ndarray:
        ...
    @pos_embedding.setter
    def pos_embedding(self, arg1: typing.Any) -> None:
        ...
    @property
    def shaping(self) -> typing.Any:
        ...
    @property
    def token_embedding(self) -> numpy.ndarray:
        ...
    @token_embedding.setter
    def token_embedding(self, arg1: typing.Any) -> None:
        ...
    @property
    def transformer_lr(self) -> float:
        ...
    @transformer_lr.setter
    def transformer_lr(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def weight_decay(self) -> float:
        ...
    @weight_decay.setter
    def weight_decay(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class Dense:
    """
    One fully connected layer of the dense network.
    """
    def __init__(self, x: typing.Any, input_size: typing.SupportsInt | typing.SupportsIndex, output_size: typing.SupportsInt | typing.SupportsIndex, activation: typing.Any = None) -> None:
        ...
    def _sanitize_string_chars(self, x: typing.Any) -> typing.Any:
        ...
    def backward(self, da: typing.Any, lr: typing.SupportsFloat | typing.SupportsIndex, perf_score: typing.SupportsFloat | typing.SupportsIndex, clip_value: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> tuple[numpy.typing.NDArray[numpy.float64], dict]:
        ...
    def forward(self, x: typing.Any, perf_score: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def multi_modal_linear_transformation(self, x: typing.Any, perf_score: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def W(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @W.setter
    def W(self, arg1: typing.Any) -> None:
        ...
    @property
    def a(self) -> typing.Any:
        ...
    @property
    def activation(self) -> typing.Any:
        ...
    @property
    def activation_derivative(self) -> typing.Any:
        ...
    @property
    def activation_name(self) -> typing.Any:
        ...
    @property
    def b(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @b.setter
    def b(self, arg1: typing.Any) -> None:
        ...
    @property
    def opt(self) -> ...:
        ...
    @property
    def params(self) -> dict:
        ...
    @property
    def params_shape(self) -> dict:
        ...
    @property
    def special_weight(self) -> typing.Any:
        ...
    @property
    def x(self) -> typing.Any:
        ...
    @property
    def z(self) -> typing.Any:
        ...
class SoftmaxOutput:
    """
    The softmax stage of the dense network.
    """
    def __init__(self) -> None:
        ...
    def backward(self, dL_dZ: typing.Any) -> typing.Any:
        ...
    def forward(self, x: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def out(self) -> typing.Any:
        ...
class AdamOptimizer:
    """
    Adam with AMSGrad, decoupled weight decay and clipping.
    """
    amsgrad: bool
    v_max: typing.Any
    def __init__(self, params_shapes: typing.Any, lr: typing.SupportsFloat | typing.SupportsIndex = 0.001, beta1: typing.SupportsFloat | typing.SupportsIndex = 0.9, beta2: typing.SupportsFloat | typing.SupportsIndex = 0.999, eps: typing.SupportsFloat | typing.SupportsIndex = 1e-08, weight_decay: typing.SupportsFloat | typing.SupportsIndex = 0.0, amsgrad: typing.Any = False) -> None:
        ...
    def step(self, params: typing.Any, grads: typing.Any, lr: typing.Any = None, clip_norm: typing.Any = None) -> typing.Any:
        ...
    @property
    def beta1(self) -> float:
        ...
    @beta1.setter
    def beta1(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def beta2(self) -> float:
        ...
    @beta2.setter
    def beta2(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def eps(self) -> float:
        ...
    @eps.setter
    def eps(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def lr(self) -> float:
        ...
    @lr.setter
    def lr(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def m(self) -> dict:
        ...
    @m.setter
    def m(self, arg1: typing.Any) -> None:
        ...
    @property
    def t(self) -> int:
        ...
    @t.setter
    def t(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def v(self) -> dict:
        ...
    @v.setter
    def v(self, arg1: typing.Any) -> None:
        ...
    @property
    def weight_decay(self) -> float:
        ...
    @weight_decay.setter
    def weight_decay(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class MLP:
    """
    The dense multi-layer classifier.
    """
    error_counts: typing.Any
    error_decay: typing.Any
    pred_counts: typing.Any
    def QVR_Encoder(self, x: typing.Any) -> float:
        ...
    def __init__(self) -> None:
        ...
    def _sanitize_string_chars(self, x: typing.Any) -> typing.Any:
        ...
    def adapt_predict_shape(self, y_pred: typing.Any, y_true: typing.Any) -> tuple:
        ...
    def add(self, layer: typing.Any) -> None:
        ...
    def anisotropy_measurement(self, x: typing.Any) -> float:
        ...
    def backward(self, grad: typing.Any, lr: typing.SupportsFloat | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.float64], dict]:
        ...
    def confusion_matrix(self, y_true: typing.Any, y_pred: typing.Any, num_classes: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.int64]:
        ...
    def continuous_predictive_correction(self, manager: typing.Any, prob: typing.Any, predicted_index: typing.Any, QVR: typing.Any = None, anisotropy: typing.Any = None) -> typing.Any:
        ...
    def forward(self, x: typing.Any, y: typing.Any = None, QVR: typing.Any = None, anisotropy: typing.Any = None, condition: typing.Any = None) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def k_fold_split(self, X: typing.Any, y: typing.Any, k: typing.SupportsInt | typing.SupportsIndex = 5, seed: typing.SupportsInt | typing.SupportsIndex = 42, min_fold_size: typing.SupportsInt | typing.SupportsIndex = 2) -> _KFoldSplitIterator:
        ...
    def performance_calculation(self, x: typing.Any, QVR: typing.Any = None, anisotropy: typing.Any = None) -> float:
        ...
    def predict(self, X: typing.Any, y: typing.Any, epochs: typing.SupportsInt | typing.SupportsIndex = 1000, verbose: typing.Any = True) -> None:
        ...
    def prediction(self, X: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def train(self, X: typing.Any, y: typing.Any, X_val: typing.Any = None, y_val: typing.Any = None, epochs: typing.SupportsInt | typing.SupportsIndex = 1000, lr: typing.Any = 0.01, verbose: typing.Any = True, max_samples_for_focused_fit: typing.Any = 500) -> None:
        ...
    @property
    def acc2(self) -> typing.Any:
        ...
    @acc2.setter
    def acc2(self, arg1: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        ...
    @property
    def layers(self) -> list:
        ...
    @layers.setter
    def layers(self, arg1: collections.abc.Iterable) -> None:
        ...
    @property
    def lr(self) -> float:
        ...
    @lr.setter
    def lr(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def softmax(self) -> SoftmaxOutput:
        ...
    @property
    def temp_QVR_sample(self) -> typing.Any:
        ...
    @temp_QVR_sample.setter
    def temp_QVR_sample(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def temp_anisotropy_sample(self) -> typing.Any:
        ...
    @temp_anisotropy_sample.setter
    def temp_anisotropy_sample(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class LSTMCell:
    """
    One LSTM cell for one time step and its gate layout in one concatenated weight matrix.
    """
    def __init__(self, input_size: typing.Any, hidden_size: typing.Any, seed: typing.Any = 42) -> None:
        ...
    def _f(self, v: typing.Any) -> typing.Any:
        ...
    def _g(self, v: typing.Any) -> typing.Any:
        ...
    def _i(self, v: typing.Any) -> typing.Any:
        ...
    def _o(self, v: typing.Any) -> typing.Any:
        ...
    def backward(self, dhs: typing.Any, cache: typing.Any, dh_next: typing.Any = None, dc_next: typing.Any = None, T_limit: typing.Any = None) -> tuple:
        ...
    def forward(self, x_seq: typing.Any, h0: typing.Any = None, c0: typing.Any = None) -> tuple:
        ...
    @property
    def W(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @W.setter
    def W(self, arg1: typing.Any) -> None:
        ...
    @property
    def Wy(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @Wy.setter
    def Wy(self, arg1: typing.Any) -> None:
        ...
    @property
    def b(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @b.setter
    def b(self, arg1: typing.Any) -> None:
        ...
    @property
    def by(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @by.setter
    def by(self, arg1: typing.Any) -> None:
        ...
    @property
    def hidden_size(self) -> int:
        ...
    @property
    def input_size(self) -> int:
        ...
class LSTMNetwork:
    """
    An LSTM cell followed by a linear head, trained many-to-one on a sequence-level target.
    """
    Wy: typing.Any
    _trained: bool
    pipeline: typing.Any
    @staticmethod
    def loss_mse(*args, **kwargs):
        """
        Many-to-one loss: only the final timestep's prediction is
        compared against the single sequence-level target.
        """
    def __init__(self, pipeline: typing.Any, input_size: typing.Any, hidden_size: typing.Any, output_size: typing.Any, seed: typing.Any = 0) -> None:
        ...
    def backward(self, dpreds: typing.Any, hs: typing.Any, cache: typing.Any) -> tuple[dict, dict, numpy.typing.NDArray[numpy.float64]]:
        ...
    def forward(self, x_seq: typing.Any) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], list]:
        ...
    def train_step(self, x_seq: typing.Any, targets: typing.Any, lr: typing.Any = 0.001, AMR: typing.Any = None, log_grad_health: bool = True) -> tuple[float, numpy.typing.NDArray[numpy.float64]]:
        ...
    def update(self, cell_grads: typing.Any, out_grads: typing.Any, lr: typing.Any = 0.001, max_norm: typing.Any = 5.0) -> None:
        ...
    @property
    def _grad_norm_history(self) -> typing.Any:
        ...
    @_grad_norm_history.setter
    def _grad_norm_history(self, arg1: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        ...
    @property
    def by(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @by.setter
    def by(self, arg1: typing.Any) -> None:
        ...
    @property
    def cell(self) -> LSTMCell:
        ...
    @property
    def weight_shaper(self) -> GeometricWeightShaping:
        ...
class LSTMEngine:
    """
    The three confidence layers (Monte-Carlo dropout, gate uncertainty, calibrated prediction intervals) added to a trained LSTMNetwork, and their use.
    """
    model: LSTMNetwork
    pipeline: typing.Any
    quantiles: typing.Any
    residual_mean: typing.Any
    residual_std: typing.Any
    def __init__(self, pipeline: typing.Any, model_network: LSTMNetwork, dropout: typing.Any = 0.1, n_samples: typing.Any = 50) -> None:
        ...
    def _gate_uncertainty(self, x_seq: typing.Any, AMR: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def _interval(self, mc_mean: typing.Any, confidence_level: typing.Any) -> tuple[float, float]:
        ...
    def _label_confidence_empirical(self, mc_samples_last: typing.Any, label_bins: typing.Any) -> dict:
        ...
    def _mc_forward(self, x_seq: typing.Any) -> numpy.typing.NDArray[numpy.float64]:
        ...
    def architectural_summary(self, model: LSTMNetwork) -> None:
        ...
    def calibrate(self, X_val: typing.Any, Y_val: typing.Any) -> None:
        ...
    def calibrate_residual(self, X_val: typing.Any, Y_val: typing.Any) -> None:
        ...
    def derive_bins_from_data(self, y_values: typing.Any, n_bins: typing.Any = 4, labels: typing.Any = None, value_range: typing.Any = None) -> dict:
        ...
    def fit_stm(self, X: typing.Any, Y: typing.Any, epochs: typing.Any = 50, hidden: typing.Any = 32, lr: typing.Any = 0.005, seq_len: typing.Any = 20, print_every: typing.Any = 5) -> None:
        ...
    def lstm_optimal_samples(self, engine: LSTMEngine, x_seq: typing.Any, tolerance: typing.Any = 0.005, max_n: typing.Any = 500) -> typing.Any:
        ...
    def predict(self, x_seq: typing.Any, label_bins: typing.Any = None, confidence_level: typing.Any = 0.9) -> dict:
        ...
    @property
    def calibration_coverage(self) -> float:
        ...
    @calibration_coverage.setter
    def calibration_coverage(self, arg1: typing.Any) -> None:
        ...
    @property
    def dropout(self) -> float:
        ...
    @dropout.setter
    def dropout(self, arg1: typing.Any) -> None:
        ...
    @property
    def n_calibration_samples(self) -> int:
        ...
    @n_calibration_samples.setter
    def n_calibration_samples(self, arg1: typing.Any) -> None:
        ...
    @property
    def n_samples(self) -> int:
        ...
    @n_samples.setter
    def n_samples(self, arg1: typing.Any) -> None:
        ...
class AsyncMessageQueue:
    def __init__(self, max_size: typing.SupportsInt | typing.SupportsIndex = 1000, dead_letter_queue_size: typing.SupportsInt | typing.SupportsIndex = 100, latency_smoothing: typing.SupportsFloat | typing.SupportsIndex = 0.2) -> None:
        ...
    def _dead_letter_message(self, message: Message, error: typing.Any) -> None:
        ...
    def _ensure_started(self) -> typing.Any:
        ...
    def _handle_orphaned_message(self, message: Message) -> None:
        ...
    def _update_stats(self, latency: typing.Any, success: typing.Any) -> None:
        ...
    def _worker(self) -> typing.Any:
        ...
    def get_dead_letter_queue(self) -> list:
        ...
    def get_stats(self) -> dict:
        ...
    def publish(self, message: Message) -> typing.Any:
        ...
    def publish_async(self, message: Message, callback: typing.Any = None) -> typing.Any:
        ...
    def register_handler(self, message_type: typing.Any, handler: typing.Any) -> None:
        ...
    def start(self) -> typing.Any:
        ...
    def stop(self, timeout: typing.SupportsFloat | typing.SupportsIndex = 5.0) -> typing.Any:
        ...
    @property
    def _counter(self) -> int:
        ...
    @property
    def _running(self) -> bool:
        ...
    @property
    def _stats(self) -> dict:
        ...
    @property
    def alpha(self) -> float:
        ...
    @alpha.setter
    def alpha(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def dead_letter_queue(self) -> list:
        ...
    @property
    def handlers(self) -> dict:
        ...
    @property
    def pending(self) -> dict:
        ...
    @property
    def queue(self) -> list:
        ...
class ThreadedMessageQueue:
    def __init__(self, max_size: typing.SupportsInt | typing.SupportsIndex = 1000, worker_threads: typing.SupportsInt | typing.SupportsIndex = 4) -> None:
        ...
    def _worker(self, worker_id: typing.SupportsInt | typing.SupportsIndex, stop_event: typing.Any) -> None:
        ...
    def get_stats(self) -> dict:
        ...
    def publish(self, message: Message, timeout: typing.SupportsFloat | typing.SupportsIndex = 30.0) -> typing.Any:
        ...
    def publish_async(self, message: Message, callback: typing.Any = None) -> bool:
        ...
    def register_handler(self, message_type: typing.Any, handler: typing.Any) -> None:
        ...
    def start(self) -> None:
        ...
    def stop(self, timeout: typing.SupportsFloat | typing.SupportsIndex = 5.0) -> None:
        ...
    @property
    def _running(self) -> bool:
        ...
    @property
    def _worker_threads(self) -> int:
        ...
    @property
    def handlers(self) -> dict:
        ...
class RateLimiter:
    """
    Token bucket rate limiter.
    
    Supports two modes:
      - global (per_key=False): one shared bucket for all requests
      - per-key (per_key=True): an independent bucket per key (e.g. peer
        address, agent id) so one noisy peer cannot exhaust capacity for others
    """
    def __init__(self, requests_per_minute: typing.Any = 60, per_key: typing.Any = False, max_keys: typing.Any = 1000) -> None:
        ...
    def _acquire_global(self) -> bool:
        ...
    def _acquire_keyed(self, key: typing.Any) -> bool:
        ...
    def _evict_oldest_bucket(self) -> None:
        """
        Evict the least-recently-refilled bucket to bound memory use.
        """
    def _set_clock(self, epoch_seconds: typing.Any) -> None:
        """
        Test hook: pin this limiter's clock to the given epoch seconds (None: the wall clock again).
        """
    def acquire(self, key: typing.Any = None) -> bool:
        """
        Take one token if one is available; never waits.
        """
    def get_stats(self) -> dict:
        """
        Visibility into limiter state
        """
    def get_wait_time(self, key: typing.Any = None) -> float:
        """
        Seconds until at least 1 token will be available.
        
        Useful for callers that want to back off.
        """
    @property
    def _buckets(self) -> dict:
        ...
    @property
    def last_refill(self) -> float:
        ...
    @property
    def max_keys(self) -> int:
        ...
    @property
    def per_key(self) -> bool:
        ...
    @property
    def requests_per_minute(self) -> int:
        ...
    @property
    def tokens(self) -> float:
        ...
class InputSanitizer:
    """
    Sanitize and validate inputs.
    """
    _CONTROL_CHARS_ALLOW_WHITESPACE: typing.ClassVar[re.Pattern]
    _CONTROL_CHARS_PATTERN: typing.ClassVar[re.Pattern]
    @staticmethod
    def sanitize_text(text: typing.Any, max_length: typing.Any = 10000, allow_newlines: typing.Any = False) -> str:
        """
        Refuse non-text and over-long input, remove control characters, neutralise literal escape sequences and trim surrounding whitespace.
        """
    @staticmethod
    def validate_batch_size(size: typing.Any, max_batch: typing.Any = 100) -> bool:
        """
        Check a batch size against an upper bound.
        """
    def __init__(self) -> None:
        ...
class ApiKeyManager:
    """
    Manage API keys with rotation and bounded storage.
    """
    MIN_KEY_LENGTH: typing.ClassVar[int] = 16
    def __init__(self, rotation_days: typing.Any = 30, max_keys: typing.Any = 10000) -> None:
        ...
    def _evict_oldest_inactive(self) -> None:
        """
        Evict the oldest inactive key to make room, called under lock.
        """
    def _set_clock(self, now: typing.Any) -> None:
        """
        Test hook: pin this registry's clock to a local date-time without time zone (None: the wall clock again).
        """
    def cleanup_expired(self, grace_period_days: typing.Any = 7) -> int:
        ...
    def generate_key(self, metadata: typing.Any = None, key_value: typing.Any = None) -> str:
        """
        Register a key and return its plain text (the only time it is available).
        """
    def get_stats(self) -> dict:
        """
        Visibility into key store health — same pattern as WorkerPool.get_health().
        """
    def revoke_key(self, api_key: typing.Any) -> bool:
        ...
    def validate_key(self, api_key: typing.Any) -> bool:
        ...
    @property
    def keys(self) -> dict:
        ...
    @keys.setter
    def keys(self, arg1: typing.Any) -> None:
        ...
    @property
    def max_keys(self) -> int:
        ...
    @property
    def rotation_days(self) -> int:
        ...
def sigmoid(x: typing.Any) -> typing.Any:
    """
    Logistic function of x clipped to [-500, 500].
    """
def sigmoid_deriv(s: typing.Any) -> typing.Any:
    """
    Derivative of the sigmoid from its output s: s * (1 - s).
    """
def tanh_deriv(t: typing.Any) -> typing.Any:
    """
    Derivative of tanh from its output t: 1 - t**2.
    """
_OPT_AVAILABLE: bool = False
_WEIGHT_CORE_AVAILABLE: bool = False
_integrated_pipeline_lock: _PipelineLock
logger: logging.Logger
