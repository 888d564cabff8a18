// IntegratedPipeline: the class, its construction and the methods of the
// construction and state flow. The C++ facade exists from the moment the
// instance is allocated, so __init__ is an ordinary method: a second call on a
// constructed pipeline prints its two lines and changes nothing, and a call
// after a failed construction constructs again.
#include <string>

#include "core/console.hpp"
#include "core/globals.hpp"
#include "core/host/gc.hpp"
#include "core/host/kit.hpp"
#include "core/host/secrets.hpp"
#include "kernels/scaler.hpp"
#include "kernels/tfidf.hpp"
#include "models/knn_transformer.hpp"
#include "models/lstm.hpp"
#include "models/lstm_engine.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "store/model_storage.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::pipeline;
using namespace vk::pipeline::bind;

namespace {

std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }

// ---- ports -------------------------------------------------------------------------------------

constexpr std::int64_t kDefaultPort = 5555;

ValueError port_error(const char* what, py::handle v) {
    return ValueError(std::string(what) + " must be a whole number from 1 to 65535, not " + host::repr(v));
}

// A port given as an int or as the text of a whole number.
std::int64_t port_of(py::handle v, const char* what) {
    py::object n;
    if (PyUnicode_Check(v.ptr())) {
        PyObject* i = PyLong_FromUnicodeObject(v.ptr(), 10);
        if (!i) {
            PyErr_Clear();
            throw port_error(what, v);
        }
        n = py::reinterpret_steal<py::object>(i);
    } else if (!PyBool_Check(v.ptr()) && PyIndex_Check(v.ptr())) {
        n = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!n) throw py::error_already_set();
    } else {
        throw TypeError(std::string(what) + " must be an int or the text of a whole number, not " + host::type_name(v));
    }
    int overflow = 0;
    const long long p = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow || p < 1 || p > 65535) throw port_error(what, v);
    return p;
}

std::optional<py::object> environ(const char* name) {
    py::object v = py::module_::import("os").attr("environ").attr("get")(name);
    if (v.is_none()) return std::nullopt;
    return v;
}

// The agent port of the environment: AGENT_PORT, 5555 when unset; nullopt when
// it is set to something else than a port.
std::optional<std::int64_t> env_port() {
    auto v = environ("AGENT_PORT");
    if (!v) return kDefaultPort;
    try {
        return port_of(*v, "AGENT_PORT");
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// ---- secrets -----------------------------------------------------------------------------------

// A secret's place in the recorded arguments: its presence, never its value.
py::object redacted(py::handle v) { return v.is_none() ? py::object(py::none()) : py::object(py::str("***")); }

// ---- construction ----------------------------------------------------------------------------

struct InitArgs {
    py::object memory_name, use_async, agent_port, ssl_cert_file, ssl_key_file, ssl_context, client_ssl_context,
        secret_key, shared_auth_token, predict_manager, bind_host, security_level;
};

// Every step after the re-entry test, in order.
void construct(py::handle self, Pipeline& p, const InitArgs& a) {
    auto set = [&](const char* name, py::handle v) { py::setattr(self, name, v); };
    auto build = [&](auto& slot, const char* cls, auto&&... args) {
        py::object obj = host::package_class(cls)(std::forward<decltype(args)>(args)...);
        set_slot(slot, obj);
        return obj;
    };
    using py::arg;

    // Connection settings.
    set("ssl_cert_file", a.ssl_cert_file);
    set("ssl_key_file", a.ssl_key_file);
    host::set_secret(p.secret_key, a.secret_key, "secret_key");
    set("_use_async", py::bool_(host::truth(a.use_async)));
    std::int64_t port;
    if (host::truth(a.agent_port)) {
        port = port_of(a.agent_port, "agent_port");
    } else {
        auto env = env_port();
        if (!env) throw port_error("AGENT_PORT", *environ("AGENT_PORT"));
        port = *env;
    }
    set("port", py::int_(port));
    host::set_secret(p.shared_auth_token, a.shared_auth_token, "shared_auth_token");
    p.parts.manager.clear();
    set("memory_name", a.memory_name);
    set("client_ssl_context", py::none());
    set("ssl_context", py::none());

    // Hyper-parameters and flags (and every other setting, at its initial value).
    p.reset_settings();

    // Components, each stored before the next is built.
    build(p.parts.standard_scaler, "_StandardScaler");
    build(p.parts.tfidf, "_TfidfVectorizer", arg("max_features") = 70);
    py::object network = build(p.parts.network_model, "LSTMNetwork", self, arg("input_size") = 1,
                               arg("hidden_size") = 32, arg("output_size") = 1);
    build(p.parts.scrapper_model, "LSTMEngine", self, network, arg("dropout") = 0.1, arg("n_samples") = 50);
    p.parts.knn_tf.clear();
    p.parts.lstm_engine.clear();
    py::object storage = build(p.parts.storage, "ModelStorage", self, a.memory_name, arg("db_path") = "activity_log.db");
    py::dict agent_options;
    agent_options["use_async"] = a.use_async;
    agent_options["bind_host"] = a.bind_host;
    agent_options["security_level"] = a.security_level;
    set("_agent_options", agent_options);
    py::object agent = build_agent(self, p);
    build(p.parts.ensemble, "WeightedEnsemblePredictor", self, agent, a.memory_name);
    build(p.parts.session_automation, "CrossSessionAutomation", self);
    build(p.parts.batcher, "AutoBatcherAutomation", self);
    build(p.parts.query_node, "QueryNode", self, a.memory_name, storage);
    build(p.parts.accurate_cache_lookup, "AccurateAnswerCache", self, arg("similarity_threshold") = 0.85,
          arg("max_size") = p.settings.max_size.get());

    // Environment.
    set("_agent_mode", environ("AGENT_MODE").value_or(py::str("single")));
    set("_agent_port", py::int_(env_port().value_or(kDefaultPort)));
    py::object use_async_env = environ("USE_ASYNC_QUEUE").value_or(py::str("true"));
    set("_use_async", py::bool_(str_of(use_async_env.attr("lower")()) == "true"));

    // Token constants.
    py::dict special;
    special["[PAD]"] = py::int_(p.settings.pad_idx.get());
    special["[UNK]"] = py::int_(p.settings.unk_idx.get());
    set("_SPECIAL_TOKENS", special);

    io::print("[= PORT =] IntegratedPipeline initialized on port " + str_of(self.attr("_agent_port")));

    // Run-time state.
    set("_async_tasks", py::set());
    set("_loop", py::none());
    build(p.parts.mlp, "MLP");
    build(p.parts.focused_mlp, "MLP");
    p.parts.model2.clear();
    p.parts.model3.clear();
    for (const char* name : {"X", "texts", "intents", "role_bot", "batch_timer", "reverse_map", "rules", "titles", "labels"})
        set(name, py::none());
    set("memory_name", a.memory_name);
    set("pending_batch", py::list());
    set("temporary_id", py::list());
    p.settings.agent_id.set(py::module_::import("random").attr("randint")(0, 10000).cast<std::int64_t>());
    p.vocab->clear();
    set("cache", py::dict());

    restore_memory(self, p, a.memory_name);

    if (host::truth(a.use_async)) setup_async_queue(self, p);

    seed_local_agent(self, agent);
}

void init_pipeline(py::object self, const InitArgs& a) {
    auto& p = self.cast<Pipeline&>();
    io::print("[= MEMORY =] Initializing IntegratedPipeline with memory name: " + str_of(a.memory_name));
    py::dict params;
    params["memory_name"] = a.memory_name;
    params["port"] = a.agent_port;
    params["secret_key"] = redacted(a.secret_key);
    params["ssl_cert_file"] = a.ssl_cert_file;
    params["ssl_key_file"] = a.ssl_key_file;
    params["shared_auth_token"] = redacted(a.shared_auth_token);
    {
        ProcessLock& lock = integrated_pipeline_lock();
        host::nogil([&] { lock.lock(); });
        std::lock_guard guard(lock, std::adopt_lock);
        if (!p.begin_construction()) {
            io::print("[===] IntegratedPipeline already initialized, reusing...");
            return;
        }
        py::setattr(self, "_init_params", params);
    }
    host::ExclusiveLock held(p);
    try {
        construct(self, p, a);
    } catch (...) {
        p.end_construction(false);
        throw;
    }
    p.end_construction(true);
    py::setattr(self, "_singleton_initialized", py::bool_(true));
}

// ---- the cycle collector: the slots' host objects beside the attribute dict ----------------

traverseproc base_traverse = nullptr;
inquiry base_clear = nullptr;

int traverse(PyObject* self, visitproc visit, void* arg) {
    if (int r = base_traverse(self, visit, arg)) return r;
    Pipeline* p = host::detail::owned_alone<Pipeline, std::shared_ptr<Pipeline>>(self);
    if (!p) return 0;
    host::GcVisit v(visit, arg);
    p->parts.for_each([&](const char*, auto& slot) { v(slot.ref_unlocked()); });
    return v.result();
}

int clear(PyObject* self) {
    if (Pipeline* p = host::detail::owned_alone<Pipeline, std::shared_ptr<Pipeline>>(self))
        p->parts.for_each([](const char*, auto& slot) { slot.clear(); });
    return base_clear(self);
}

// Instances get their facade at allocation.
PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = py::detail::pybind11_object_new(type, args, kwargs);
    if (!self) return nullptr;
    try {
        auto* inst = reinterpret_cast<py::detail::instance*>(self);
        auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(Pipeline)));
        py::detail::initimpl::construct<PipelineClass>(v_h, std::make_shared<Pipeline>(), false);
    } catch (...) {
        Py_DECREF(self);
        try {
            throw;
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
        return nullptr;
    }
    return self;
}

}  // namespace

namespace vk::pipeline::bind {

py::object build_agent(py::handle self, Pipeline& p) {
    using py::arg;
    py::object options = self.attr("_agent_options");
    py::object memory_name = self.attr("memory_name");
    py::object secret_key = host::secret_object(p.secret_key);
    py::object agent = host::package_class("AgentDistributedInference")(
        self, slot_object(p.parts.storage), memory_name, arg("port") = self.attr("port"),
        arg("use_async") = options["use_async"], arg("secret_key") = secret_key,
        arg("ssl_cert_file") = self.attr("ssl_cert_file"), arg("ssl_key_file") = self.attr("ssl_key_file"),
        arg("ssl_context") = py::none(), arg("client_ssl_context") = py::none(),
        arg("shared_auth_token") = host::secret_object(p.shared_auth_token), arg("predict_manager") = py::none(),
        arg("bind_host") = options["bind_host"], arg("security_level") = options["security_level"]);
    set_slot(p.parts.distribution, agent);
    return agent;
}

void seed_local_agent(py::handle self, py::handle agent) {
    py::dict local;
    local["sock"] = py::none();
    local["host"] = "localhost";
    local["port"] = self.attr("port");
    local["trust"] = 1.0;
    local["last_seen"] = py::module_::import("datetime").attr("datetime").attr("now")();
    local["failures"] = 0;
    agent.attr("remote_agents")["local"] = local;
}

std::int64_t num_classes(Pipeline& p, py::handle label_map, py::handle mlp_probs) {
    if (!label_map.is_none() && !PyDict_CheckExact(label_map.ptr())) throw host::must_be("label_map", "dict", label_map);
    std::optional<std::int64_t> map_size;
    if (!label_map.is_none()) map_size = static_cast<std::int64_t>(py::len(label_map));
    std::function<std::int64_t()> columns;
    if (!mlp_probs.is_none())
        columns = [&] {
            const auto nd = host::int_like(mlp_probs.attr("ndim"), "mlp_probs.ndim");
            return nd > 1 ? host::int_like(mlp_probs.attr("shape")[py::int_(1)], "mlp_probs columns")
                          : static_cast<std::int64_t>(py::len(mlp_probs[py::int_(0)]));
        };
    SlotFeatureHost host(p);
    return class_count(p, host, map_size, columns);
}

}  // namespace vk::pipeline::bind

VK_BIND(IntegratedPipeline) {
    PipelineClass c(m, "IntegratedPipeline",
                    "The hub of the text classifier: builds and owns the models, the store, the agent, the ensemble "
                    "and the caches, and holds the state they share.",
                    py::dynamic_attr(), py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                        auto* type = &heap_type->ht_type;
                        base_traverse = type->tp_traverse;
                        base_clear = type->tp_clear;
                        type->tp_traverse = &traverse;
                        type->tp_clear = &clear;
                        type->tp_new = &pipeline_new;
                    }));

    // __init__ is bound under its own name and installed as __init__, so that
    // the host calls it like any method (pybind11 skips a second call of a
    // constructor it made itself).
    py::cpp_function init(
        [](py::object self, py::object memory_name, py::object use_async, py::object agent_port, py::object ssl_cert_file,
           py::object ssl_key_file, py::object ssl_context, py::object client_ssl_context, py::object secret_key,
           py::object shared_auth_token, py::object predict_manager, py::object bind_host, py::object security_level) {
            init_pipeline(self, InitArgs{memory_name, use_async, agent_port, ssl_cert_file, ssl_key_file, ssl_context,
                                         client_ssl_context, secret_key, shared_auth_token, predict_manager, bind_host,
                                         security_level});
        },
        py::name("_initialize"), py::is_method(c), py::arg("memory_name") = "agent_memory",
        py::arg("use_async") = false, py::arg("agent_port") = py::none(), py::arg("ssl_cert_file") = py::none(),
        py::arg("ssl_key_file") = py::none(), py::arg("ssl_context") = py::none(),
        py::arg("client_ssl_context") = py::none(), py::arg("secret_key") = py::none(),
        py::arg("shared_auth_token") = py::none(), py::arg("predict_manager") = py::none(),
        py::arg("bind_host") = py::none(), py::arg("security_level") = py::none(),
        "Builds the pipeline's components and state and restores its prediction memory.");
    c.attr("__init__") = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));

    bind_attributes(c);

    c.def("_get_num_classes", [](Pipeline& p, py::handle label_map, py::handle mlp_probs) {
        return num_classes(p, label_map, mlp_probs);
    }, py::arg("label_map") = py::none(), py::arg("mlp_probs") = py::none(),
       "The number of classes the models distinguish (the trained models win over the arguments).");

    bind_memory_upkeep(c);
    bind_measures(c);
    bind_gates(c);
    bind_calibration(c);
    bind_savers(c);
    bind_prediction(c);
    bind_features(c);
    bind_coercion(c);
    bind_training(c);
    bind_batch_road(c);
    bind_batch_entries(c);
    bind_hooks(c);
    bind_peers(c);
    install_native_links();
}
