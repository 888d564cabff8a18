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
#include "core/host/pipeline_host.hpp"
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
#include "pipeline/construction.hpp"
#include "store/model_storage.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::pipeline;
using namespace vk::pipeline::bind;

namespace {

// The conversion goes through the host's str(), so a value that is not text is accepted too: 8080
// gives "8080".
std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }

// The message shows the repr of the argument as it was given, so a port passed as text appears in
// quotes.
ValueError port_error(const char* what, py::handle v) {
    return ValueError(std::string(what) + " must be a whole number from 1 to 65535, not " + host::repr(v));
}

// A port given as an int or as the text of a whole number.
std::int64_t port_of(py::handle v, const char* what) {
    py::object n;
    if (PyUnicode_Check(v.ptr())) {
        // Base 10 follows the host's int() rules for text: " 8_080 " is read as 8080, while
        // "0x1F90" and "80.5" fail.
        PyObject* i = PyLong_FromUnicodeObject(v.ptr(), 10);
        if (!i) {
            // The host's own parsing error must be cleared first, since a port error with a
            // clearer message is thrown in its place.
            PyErr_Clear();
            throw port_error(what, v);
        }
        n = py::reinterpret_steal<py::object>(i);
    } else if (!PyBool_Check(v.ptr()) && PyIndex_Check(v.ptr())) {
        // bool is kept out of this branch although it has __index__; otherwise True would pass as
        // port 1.
        n = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        // A null result means the object's own __index__ raised, and that error is passed on as it
        // is.
        if (!n) throw py::error_already_set();
    } else {
        throw TypeError(std::string(what) + " must be an int or the text of a whole number, not " + host::type_name(v));
    }
    int overflow = 0;
    const long long p = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // A number too large for long long sets the overflow flag instead of raising, so it gets the
    // same error as 0 or 70000. The accepted range is 1 to 65535, both ends included.
    if (overflow || p < 1 || p > 65535) throw port_error(what, v);
    return p;
}

// The construction's port over the pipeline's host object (GIL held).
class HostConstruction final : public ConstructionPort {
public:
    // The port borrows the host object and refers to the facade without owning either, so it may
    // live only as long as the call that made it. Both of its users create it on the stack.
    HostConstruction(py::handle self, Pipeline& p) : self_(self), p_(p) {}

    Value self() override { return host::kept(py::reinterpret_borrow<py::object>(self_)); }
    Value get(const char* name) override { return host::kept(self_.attr(name)); }
    void set(const char* name, const Value& v) override { py::setattr(self_, name, host::from_value(v)); }
    bool truth(const Value& v) override { return host::truth(host::from_value(v)); }
    std::string text(const Value& v) override { return str_of(host::from_value(v)); }
    Value item(const Value& m, const char* key) override { return host::kept(host::from_value(m)[py::str(key)]); }
    // Building a component also places it: the class is called with the converted arguments, and
    // the new object goes into the slot whose name equals `slot`. Later construction steps can
    // then find it on the pipeline. A name matching no slot stores nothing, and the object is only
    // returned.
    Value build(const char* slot, const char* cls, const Args& args, const Kwargs& kwargs) override {
        py::tuple pos(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) pos[i] = host::from_value(args[i]);
        py::object obj = host::package_class(cls)(*pos, **host::from_value(dict(kwargs)));
        // The slots have different types, so they cannot be looked up by name in one container.
        // The generic lambda visits each of them and fills the one that matches.
        p_.parts.for_each([&](const char* name, auto& s) {
            if (std::string_view(name) == slot) set_slot(s, obj);
        });
        return host::kept(obj);
    }
    Value dict(const Kwargs& items) override {
        py::dict d;
        for (const auto& [k, v] : items) d[py::str(k)] = host::from_value(v);
        return host::kept(d);
    }
    Value empty(Empty kind) override {
        // Every call makes a new container, so two attributes set from `empty` never share their
        // contents.
        if (kind == Empty::set) return host::kept(py::set());
        return host::kept(kind == Empty::list ? py::object(py::list()) : py::object(py::dict()));
    }
    std::optional<Value> environ(const char* name) override {
        // Reading os.environ sees the changes host code made to that mapping. A variable set to
        // empty text still counts as present; only an absent one gives nullopt.
        py::object v = py::module_::import("os").attr("environ").attr("get")(name);
        if (v.is_none()) return std::nullopt;
        return host::kept(v);
    }
    // The leading :: is needed, because the member's own name hides the free function and the call
    // would otherwise look up the member.
    std::int64_t port_of(const Value& v, const char* what) override { return ::port_of(host::from_value(v), what); }
    void set_secret(SecretSetting& s, const Value& v, const char* what) override {
        host::set_secret(s, host::from_value(v), what);
    }
    Value secret(const SecretSetting& s) override { return host::kept(host::secret_object(s)); }
    std::int64_t random_int(std::int64_t lo, std::int64_t hi) override {
        // randint includes both ends, so `hi` itself can be drawn.
        return py::module_::import("random").attr("randint")(lo, hi).cast<std::int64_t>();
    }
    void restore_memory(const Value& name) override { bind::restore_memory(self_, p_, host::from_value(name)); }
    void setup_async_queue() override { bind::setup_async_queue(self_, p_); }
    void seed_local_agent(const Value& agent) override {
        py::dict local;
        local["sock"] = py::none();
        local["host"] = "localhost";
        // The port is read back from the instance, so its attribute must be set before this step
        // runs.
        local["port"] = self_.attr("port");
        local["trust"] = 1.0;
        local["last_seen"] = py::module_::import("datetime").attr("datetime").attr("now")();
        local["failures"] = 0;
        // The entry is stored under the key "local", so seeding the same agent again replaces the
        // entry instead of adding a second one.
        host::from_value(agent).attr("remote_agents")["local"] = local;
    }

    bool under_construction_lock(const std::function<bool()>& f) override {
        ProcessLock& lock = integrated_pipeline_lock();
        // The GIL is released while waiting for the process-wide lock. A thread that holds the
        // lock may need the GIL to finish its construction, and waiting with the GIL held would
        // then deadlock both.
        host::nogil([&] { lock.lock(); });
        // The lock is already taken, so the guard only adopts it and releases it on every way out,
        // including an exception from `f`.
        std::lock_guard guard(lock, std::adopt_lock);
        return f();
    }
    void under_pipeline_lock(const std::function<void()>& f) override {
        host::ExclusiveLock held(p_);
        f();
    }

private:
    py::handle self_;
    Pipeline& p_;
};

// The values are matched by position, so the list must hold exactly twelve objects in the order of
// the parameters of __init__. The indexing does not check the length.
InitArgs init_args(std::initializer_list<py::object> given) {
    std::vector<Value> v;
    for (const py::object& o : given) v.push_back(host::kept(o));
    return InitArgs{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]};
}

// ---- the cycle collector: the slots' host objects beside the attribute dict ----------------

traverseproc base_traverse = nullptr;
// The class binder fills this pointer and base_traverse when it sets up the type, before an
// instance can exist.
inquiry base_clear = nullptr;

int traverse(PyObject* self, visitproc visit, void* arg) {
    // The base function reports the instance's attribute dict. A non-zero result from a visit asks
    // for the traversal to stop, so it is returned at once.
    if (int r = base_traverse(self, visit, arg)) return r;
    // The slots are reported only when owned_alone gives the facade; otherwise the collector sees
    // just what the base reports.
    Pipeline* p = host::detail::owned_alone<Pipeline, std::shared_ptr<Pipeline>>(self);
    if (!p) return 0;
    host::GcVisit v(visit, arg);
    p->parts.for_each([&](const char*, auto& slot) { v(slot.ref_unlocked()); });
    return v.result();
}

// Clearing empties the slots and then the attribute dict, which breaks cycles such as a model in a
// slot that refers back to the pipeline. The facade itself stays alive, so the instance remains a
// valid object until it is freed.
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
        // This does the work pybind11 normally leaves to its own constructor: it puts a new facade
        // and its shared holder into the instance. Methods can therefore cast self to Pipeline
        // before __init__ has run or after it has failed.
        py::detail::initimpl::construct<PipelineClass>(v_h, std::make_shared<Pipeline>(), false);
    } catch (...) {
        // The half-made instance is dropped first. The exception is then rethrown only to sort it
        // by type, because the host calls this function from C and expects a null result with an
        // error set.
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

void init_distributed(py::handle self, Pipeline& p) {
    HostConstruction port(self, p);
    pipeline::init_distributed(p, port);
}

std::int64_t num_classes(Pipeline& p, py::handle label_map, py::handle mlp_probs) {
    // Only an exact dict is accepted; a subclass such as OrderedDict is refused.
    if (!label_map.is_none() && !PyDict_CheckExact(label_map.ptr())) throw host::must_be("label_map", "dict", label_map);
    std::optional<std::int64_t> map_size;
    // None leaves the size unset, which class_count can tell apart from an empty map of size 0.
    if (!label_map.is_none()) map_size = static_cast<std::int64_t>(py::len(label_map));
    std::function<std::int64_t()> columns;
    if (!mlp_probs.is_none())
        columns = [&] {
            // The probabilities are read only if class_count calls this function. An array of
            // shape (8, 5) gives 5 from its second dimension; a one-dimensional array of rows
            // gives the length of its first row.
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
                        // The base functions must be saved before they are replaced, since
                        // traverse and clear call them. Saved afterwards, the pointers would lead
                        // each function back to itself without end.
                        base_traverse = type->tp_traverse;
                        base_clear = type->tp_clear;
                        type->tp_traverse = &traverse;
                        type->tp_clear = &clear;
                        // Host subclasses inherit this allocation function, so their instances
                        // also have a facade before any __init__ runs.
                        type->tp_new = &pipeline_new;
                    }));

    // __init__ is bound under its own name and installed as __init__, so that
    // the host calls it like any method (pybind11 skips a second call of a
    // constructor it made itself).
    py::cpp_function init(
        [](py::object self, py::object memory_name, py::object use_async, py::object agent_port, py::object ssl_cert_file,
           py::object ssl_key_file, py::object ssl_context, py::object client_ssl_context, py::object secret_key,
           py::object shared_auth_token, py::object predict_manager, py::object bind_host, py::object security_level) {
            auto& p = self.cast<Pipeline&>();
            HostConstruction port(self, p);
            // The order of this list must match the parameter order above, because init_args and
            // InitArgs go by position alone.
            initialize(p, port,
                       init_args({memory_name, use_async, agent_port, ssl_cert_file, ssl_key_file, ssl_context,
                                  client_ssl_context, secret_key, shared_auth_token, predict_manager, bind_host,
                                  security_level}));
        },
        py::name("_initialize"), py::is_method(c), py::arg("memory_name") = "agent_memory",
        py::arg("use_async") = false, py::arg("agent_port") = py::none(), py::arg("ssl_cert_file") = py::none(),
        py::arg("ssl_key_file") = py::none(), py::arg("ssl_context") = py::none(),
        py::arg("client_ssl_context") = py::none(), py::arg("secret_key") = py::none(),
        py::arg("shared_auth_token") = py::none(), py::arg("predict_manager") = py::none(),
        py::arg("bind_host") = py::none(), py::arg("security_level") = py::none(),
        "Builds the pipeline's components and state and restores its prediction memory.");
    // Setting the attribute on the finished class makes the host's instance creation call this
    // method, and a subclass reaches it through super().__init__ like any other.
    c.attr("__init__") = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));

    bind_attributes(c);

    c.def("_get_num_classes", [](Pipeline& p, py::handle label_map, py::handle mlp_probs) {
        return num_classes(p, label_map, mlp_probs);
    }, py::arg("label_map") = py::none(), py::arg("mlp_probs") = py::none(),
       "The number of classes the models distinguish (the trained models win over the arguments).");

    // Each registration adds to the same class object. A name defined by two of them becomes a
    // chain of overloads in the order of these calls, not a replacement.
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
