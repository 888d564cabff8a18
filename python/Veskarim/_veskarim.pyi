from __future__ import annotations

import typing

from Veskarim import FutureTimeoutError as FutureTimeoutError
from Veskarim import _OPT_AVAILABLE as _OPT_AVAILABLE
from Veskarim import _WEIGHT_CORE_AVAILABLE as _WEIGHT_CORE_AVAILABLE
from Veskarim import logger as logger
from Veskarim import _PipelineLock as _PipelineLock
from Veskarim import _integrated_pipeline_lock as _integrated_pipeline_lock
from Veskarim import MessagePriority as MessagePriority
from Veskarim import WrapperState as WrapperState
from Veskarim import AsyncTask as AsyncTask
from Veskarim import TrustLevel as TrustLevel
from Veskarim import RequestStatus as RequestStatus
from Veskarim import AsyncRequest as AsyncRequest
from Veskarim import SecureMessage as SecureMessage
from Veskarim import Message as Message
from Veskarim import SecurityConfig as SecurityConfig
from Veskarim import SecurityLevel as SecurityLevel
from Veskarim import SecurityError as SecurityError
from Veskarim import AdminRole as AdminRole
from Veskarim import SingletonMeta as SingletonMeta
from Veskarim import Singleton as Singleton
from Veskarim import _Coroutine as _Coroutine
from Veskarim import _IdList as _IdList
from Veskarim import _KFoldSplitIterator as _KFoldSplitIterator
from Veskarim import _TextList as _TextList
from Veskarim import _TransformerCache as _TransformerCache
from Veskarim import GeometricWeightShaping as GeometricWeightShaping
from Veskarim import sigmoid as sigmoid
from Veskarim import sigmoid_deriv as sigmoid_deriv
from Veskarim import tanh_deriv as tanh_deriv
from Veskarim import Activation as Activation
from Veskarim import Loss as Loss
from Veskarim import HNSW as HNSW
from Veskarim import PerHeadMemory as PerHeadMemory
from Veskarim import HeaviSide as HeaviSide
from Veskarim import PoissonEncoder as PoissonEncoder
from Veskarim import RateEncoder as RateEncoder
from Veskarim import LatencyEncoder as LatencyEncoder
from Veskarim import LIFDenseLayer as LIFDenseLayer
from Veskarim import ReadoutLayer as ReadoutLayer
from Veskarim import SpikeDropout as SpikeDropout
from Veskarim import softmax_cross_entropy as softmax_cross_entropy
from Veskarim import mse_loss as mse_loss
from Veskarim import SNNNetwork as SNNNetwork
from Veskarim import ThresholdHomeostasis as ThresholdHomeostasis
from Veskarim import SGD as SGD
from Veskarim import Adam as Adam
from Veskarim import Transformer as Transformer
from Veskarim import KNNAugmentedTransformer as KNNAugmentedTransformer
from Veskarim import Dense as Dense
from Veskarim import SoftmaxOutput as SoftmaxOutput
from Veskarim import AdamOptimizer as AdamOptimizer
from Veskarim import MLP as MLP
from Veskarim import LSTMCell as LSTMCell
from Veskarim import LSTMNetwork as LSTMNetwork
from Veskarim import LSTMEngine as LSTMEngine
from Veskarim import _ArrayText as _ArrayText
from Veskarim import ModelStorage as ModelStorage
from Veskarim import AsyncMessageQueue as AsyncMessageQueue
from Veskarim import ThreadedMessageQueue as ThreadedMessageQueue
from Veskarim import RateLimiter as RateLimiter
from Veskarim import InputSanitizer as InputSanitizer
from Veskarim import ApiKeyManager as ApiKeyManager
from Veskarim import SNNUtility as SNNUtility
from Veskarim import softmax_probs as softmax_probs
from Veskarim import predict_with_confidence as predict_with_confidence
from Veskarim import TemperatureScaler as TemperatureScaler
from Veskarim import expected_calibration_error as expected_calibration_error
from Veskarim import reliability_diagram_data as reliability_diagram_data
from Veskarim import mc_confidence as mc_confidence
from Veskarim import print_confidence_report as print_confidence_report
from Veskarim import snn_predict as snn_predict
from . import _testing as _testing

def _main() -> int:
    """Entry point of `python -m Veskarim`; returns the exit status."""
    ...
