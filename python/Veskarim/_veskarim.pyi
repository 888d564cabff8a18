import Veskarim
from Veskarim import Activation
from Veskarim import AdamOptimizer
from Veskarim import AdminRole
from Veskarim import ApiKeyManager
from Veskarim import AsyncMessageQueue
from Veskarim import AsyncRequest
from Veskarim import AsyncTask
from Veskarim import Dense
from Veskarim import GeometricWeightShaping
from Veskarim import HNSW
from Veskarim import InputSanitizer
from Veskarim import LSTMCell
from Veskarim import LSTMEngine
from Veskarim import LSTMNetwork
from Veskarim import Loss
from Veskarim import MLP
from Veskarim import Message
from Veskarim import MessagePriority
from Veskarim import PerHeadMemory
from Veskarim import RateLimiter
from Veskarim import RequestStatus
from Veskarim import SecureMessage
from Veskarim import SecurityConfig
from Veskarim import SecurityError
from Veskarim import SecurityLevel
from Veskarim import Singleton
from Veskarim import SingletonMeta
from Veskarim import SoftmaxOutput
from Veskarim import ThreadedMessageQueue
from Veskarim import Transformer
from Veskarim import TrustLevel
from Veskarim import WrapperState
from Veskarim import _Coroutine
from Veskarim import _KFoldSplitIterator
from Veskarim import _PipelineLock
from Veskarim import _TextList
from Veskarim import _TransformerCache
from Veskarim import _main
from Veskarim import _testing
from Veskarim import sigmoid
from Veskarim import sigmoid_deriv
from Veskarim import tanh_deriv
from __future__ import annotations
from builtins import TimeoutError as FutureTimeoutError
import logging
__all__: list[str] = ['Activation', 'AdamOptimizer', 'AdminRole', 'ApiKeyManager', 'AsyncMessageQueue', 'AsyncRequest', 'AsyncTask', 'Dense', 'FutureTimeoutError', 'GeometricWeightShaping', 'HNSW', 'InputSanitizer', 'LSTMCell', 'LSTMEngine', 'LSTMNetwork', 'Loss', 'MLP', 'Message', 'MessagePriority', 'PerHeadMemory', 'RateLimiter', 'RequestStatus', 'SecureMessage', 'SecurityConfig', 'SecurityError', 'SecurityLevel', 'Singleton', 'SingletonMeta', 'SoftmaxOutput', 'ThreadedMessageQueue', 'Transformer', 'TrustLevel', 'WrapperState', 'logger', 'sigmoid', 'sigmoid_deriv', 'tanh_deriv']
_OPT_AVAILABLE: bool = False
_WEIGHT_CORE_AVAILABLE: bool = False
_integrated_pipeline_lock: Veskarim._PipelineLock
logger: logging.Logger
