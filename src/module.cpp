// The extension's start-up: probes of the optional companion modules and their
// status lines, the module globals, then every type, class and function in the
// module's fixed creation order.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/console.hpp"
#include "core/globals.hpp"
#include "core/host/args.hpp"
#include "core/host/call.hpp"
#include "core/host/host.hpp"
#include "core/host/registry.hpp"
#include "core/host/secrets.hpp"
#include "core/host/typed.hpp"
#include "core/accel_kernels.hpp"
#include "core/simd.hpp"

namespace py = pybind11;

namespace vk::host {
void install_opt_hooks();
void install_weight_store_hooks();
}

namespace {

// The 13 kernels of the accelerated-kernel companion, in import order.
const char* const kKernelNames[] = {
    "optimized_sigmoid", "optimized_sigmoid_deriv", "optimized_tanh_deriv", "optimized_lstm_cell_forward",
    "optimized_project_heads", "optimized_qvr_encoder", "optimized_anisotropy", "optimized_cosine_similarity",
    "optimized_softmax_2d", "optimized_dynamic_weighted_ensemble", "optimized_qkv_weight_grad",
    "optimized_qkv_input_grad", "optimized_lstm_cell_backward"};

// Shared types, created right after the globals, in this order.
const char* const kSharedTypes[] = {"MessagePriority", "WrapperState", "AsyncTask", "TrustLevel", "RequestStatus",
                                    "AsyncRequest", "SecureMessage", "Message", "SecurityConfig", "SecurityLevel",
                                    "SecurityError", "AdminRole", "SingletonMeta", "Singleton"};

// Every other class and module function, in creation order.
const char* const kCreationOrder[] = {
    "GeometricWeightShaping", "sigmoid", "sigmoid_deriv", "tanh_deriv", "Activation", "Loss", "HNSW",
    "PerHeadMemory", "HeaviSide", "PoissonEncoder", "RateEncoder", "LatencyEncoder", "LIFDenseLayer",
    "ReadoutLayer", "SpikeDropout", "PerSpikeTimingMemory", "STDPLearner", "softmax_cross_entropy", "mse_loss",
    "SNNNetwork", "ThresholdHomeostasis", "SGD", "Adam", "Transformer", "KNNAugmentedTransformer", "Dense",
    "SoftmaxOutput", "AdamOptimizer", "MLP", "LSTMCell", "LSTMNetwork", "LSTMEngine", "WeightedEnsemblePredictor",
    "CrossSessionAutomation", "ExplainabilityModule", "ModelStorage", "AsyncMessageQueue", "ThreadedMessageQueue",
    "TlsContext", "AgentConnection", "AgentListener", "AgentDistributedInference", "QueryNode", "AutoBatcherAutomation", "IntegratedPipeline", "AccurateAnswerCache",
    "RateLimiter", "InputSanitizer", "ApiKeyManager", "AsyncResultQueue", "WorkerPool", "PipelineAsyncManager",
    "DiagnosticsTracker", "SNNUtility", "build_snn_network", "iterate_minibatches", "stdp_pretrain",
    "layer_firing_stats", "weight_stats", "grad_norm_stats", "network_report", "print_report", "check_health",
    "dynamic_test_size", "_prepare_train_val_split", "softmax_probs", "predict_with_confidence",
    "TemperatureScaler", "expected_calibration_error", "reliability_diagram_data", "mc_confidence",
    "print_confidence_report", "train_snn_network", "snn_predict", "PipelinePredictionManager",
    "ConsecutivePeerAgent", "CohesiveAgentDeployment", "run_secure_agent_cluster",
    "example_async_with_result_queue", "initiate_cohesive_agent_deployment_test", "initiate_prediction_usage",
    "initiate_with_retries", "initiate_graceful_shutdown", "AsyncWrappertest", "PermissiveTest"};

std::string module_origin(py::handle mod) {
    try {
        py::object f = py::getattr(mod, "__file__", py::none());
        return f.is_none() ? std::string("built-in") : f.cast<std::string>();
    } catch (py::error_already_set&) {
        return "unknown location";
    }
}

void probe_kernels(py::module_& m) {
    std::string stmt = "from Olbrethis import (";
    for (const char* n : kKernelNames) stmt += std::string(n) + ", ";
    stmt += ")";
    py::dict ns;
    try {
        py::exec(stmt, ns);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;  // only import failures mean "absent"
        m.attr("_OPT_AVAILABLE") = false;
        vk::accel::set_loaded(false);
        vk::io::print("[=] Olbrethis accelerated kernels not available: " + py::str(e.value()).cast<std::string>() +
                      " (using the built-in array code instead)");
        return;
    }
    for (const char* n : kKernelNames) m.attr(n) = ns[n];
    m.attr("_OPT_AVAILABLE") = true;
    vk::accel::set_loaded(true);
    py::object mod = py::module_::import("sys").attr("modules")["Olbrethis"];
    vk::io::print("[=] Olbrethis accelerated kernels loaded from " + module_origin(mod) + " ✅");
}

void probe_weight_store(py::module_& m) {
    py::object mod;
    try {
        mod = py::module_::import("kelmvarn");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("_WEIGHT_CORE_AVAILABLE") = false;
        vk::io::print("[=] kelmvarn weight storage module unavailable due to: " +
                      py::str(e.value()).cast<std::string>() + " (using SQLite storage instead)");
        return;
    }
    m.attr("wc") = mod;
    m.attr("_WEIGHT_CORE_AVAILABLE") = true;
    vk::io::print("[=] kelmvarn weight storage module loaded from " + module_origin(mod) + " ✅");
}

// The process lock object shown to the host as _integrated_pipeline_lock. It takes
// the same arguments as threading.Lock and refuses the same values.
struct PipelineLockRef {};

[[noreturn]] void raise_as(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

bool acquire_pipeline_lock(py::handle blocking_arg, py::handle timeout_arg) {
    const bool blocking = PyObject_IsTrue(blocking_arg.ptr()) == 1;
    if (!PyFloat_Check(timeout_arg.ptr()) && !PyLong_Check(timeout_arg.ptr()))
        raise_as(PyExc_TypeError, "'" + vk::host::type_name(timeout_arg) + "' object cannot be interpreted as an integer");
    const double timeout = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(timeout_arg)));
    // The host's order of checks: the conversion (NaN, out of range), then the combination.
    static const double timeout_max = py::module_::import("threading").attr("TIMEOUT_MAX").cast<double>();
    if (std::isnan(timeout)) raise_as(PyExc_ValueError, "Invalid value NaN (not a number)");
    if (std::fabs(timeout) > timeout_max) raise_as(PyExc_OverflowError, "timeout value is too large");
    if (!blocking && timeout != -1) raise_as(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    if (timeout < 0 && timeout != -1) raise_as(PyExc_ValueError, "timeout value must be a non-negative number");
    auto& lock = vk::integrated_pipeline_lock();
    return vk::host::nogil([&] {
        if (!blocking) return lock.try_lock();
        using Clock = std::chrono::steady_clock;
        const auto deadline = timeout < 0 ? Clock::time_point::max()
                                          : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::duration<double>(timeout));
        return lock.lock_until(deadline);
    });
}

void bind_pipeline_lock(py::module_& m) {
    py::class_<PipelineLockRef> c(m, "_PipelineLock", "The process-wide pipeline construction lock (not re-entrant).");
    // Any object is taken (as threading.Lock takes it) and checked above.
    c.def("acquire", [](PipelineLockRef&, vk::host::Typed<"bool"> blocking, vk::host::Typed<"float"> timeout) {
        return acquire_pipeline_lock(blocking, timeout);
    }, py::arg("blocking") = true, py::arg("timeout") = -1);
    c.def("release", [](PipelineLockRef&) { vk::integrated_pipeline_lock().unlock(); });
    c.def("locked", [](PipelineLockRef&) { return vk::integrated_pipeline_lock().locked(); });
    c.def("__enter__", [](PipelineLockRef&) { return acquire_pipeline_lock(py::bool_(true), py::int_(-1)); });
    c.def("__exit__", [](PipelineLockRef&, py::args) { vk::integrated_pipeline_lock().unlock(); });
    m.attr("_integrated_pipeline_lock") = PipelineLockRef{};
}

// `python -m Veskarim`: runs PermissiveTest. An error of the Exception family
// prints the crash line and its traceback and gives exit status 1; Ctrl-C
// (KeyboardInterrupt) prints one line and gives 130, the shell's status for a
// run ended by SIGINT. What the interrupted scenario left running is stopped
// by the exit rule when the interpreter ends.
int run_main() {
    py::object pkg = py::module_::import("Veskarim");
    try {
        pkg.attr("PermissiveTest")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            vk::io::print("|| Program Interrupted..., stopped at Ctrl-C");
            return 130;
        }
        if (!e.matches(PyExc_Exception)) throw;  // SystemExit passes through
        py::object exc = vk::host::error_value(e);
        vk::io::print("|| Program Crashed...,  Error: " + py::str(exc).cast<std::string>());
        py::module_::import("traceback").attr("print_exception")(exc);
        return 1;
    }
    return 0;
}

}  // namespace

PYBIND11_MODULE(_veskarim, m) {
    py::object own_name = m.attr("__name__");
    m.attr("__name__") = "Veskarim";  // every class and function reports module "Veskarim"
    m.attr("__version__") = VK_VERSION;  // from pyproject.toml, through the build

    vk::host::install(m);
    vk::host::install_opt_hooks();
    vk::host::install_weight_store_hooks();

    // The instruction-set level the kernels run at: a VESKARIM_SIMD value that
    // cannot be followed is said once, here.
    if (const std::string& why = vk::simd::refusal(); !why.empty())
        if (PyErr_WarnEx(PyExc_RuntimeWarning, why.c_str(), 1) != 0) throw py::error_already_set();

    // 1. Host facilities the module relies on.
    py::module_::import("numpy");
    m.attr("FutureTimeoutError") = py::module_::import("concurrent.futures").attr("TimeoutError");
    // 2-3. Optional companions.
    probe_kernels(m);
    probe_weight_store(m);
    // 4-5. Logger and construction lock.
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("Veskarim");
    bind_pipeline_lock(m);

    // 6. Types, then the support types, then the creation table.
    const auto& table = vk::host::binders();
    auto bind_named = [&](std::string_view name) {
        for (const auto& b : table)
            if (!b.support && b.name == name) {
                b.fn(m);
                return;
            }
    };
    for (const char* n : kSharedTypes) bind_named(n);
    std::vector<const vk::host::BinderEntry*> support;
    for (const auto& b : table)
        if (b.support) support.push_back(&b);
    std::sort(support.begin(), support.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (auto* b : support) b->fn(m);
    for (const char* n : kCreationOrder) bind_named(n);

    m.def("_main", &run_main, "Entry point of `python -m Veskarim`; returns the exit status.");
    // 7. No argument error of a bound call shows a secret's value.
    vk::host::hide_secret_arguments(m);
    m.attr("__name__") = own_name;
}
