// IntegratedPipeline's hooks into its agent's message queue ("custom_prediction",
// "model_update": their replies in hooks.cpp, over the handler's port here),
// update_weights, and the console tools (the session menu, the writable-path
// check and the checked save).
//
// Both queue handlers do their work on the shared executor, never on the
// thread that runs the queue, so the queue keeps serving other messages while
// a prediction waits for its batch.
#include "core/console.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/hooks.hpp"
#include "service/bind_service.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::pipeline;
using namespace vk::pipeline::bind;

namespace {

using Awaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]">;

enum class Hook { Prediction, Update };

// A handler's port over its pipeline and its message (GIL held). `message` is
// the host's object for the message (its payload read from it) or, with
// `payload_given`, the payload itself.
class HostHook final : public HookPort {
public:
    HostHook(py::handle self, py::object message, bool payload_given)
        : self_(self), message_(std::move(message)), payload_given_(payload_given) {}

    Value payload() override { return host::kept(payload_given_ ? message_ : py::object(message_.attr("payload"))); }
    Value get(const Value& payload, const char* key) override {
        return host::kept(host::from_value(payload).attr("get")(key));
    }
    Value get(const Value& payload, const char* key, const Value& fallback) override {
        return host::kept(host::from_value(payload).attr("get")(key, host::from_value(fallback)));
    }
    bool truth(const Value& v) override { return host::truth(host::from_value(v)); }
    std::pair<Value, Value> predict_single(const Value& text) override {
        py::object result = self_.attr("predict_single")(host::from_value(text));
        return {host::kept(result[py::str("prediction")]), host::kept(result[py::str("confidence")])};
    }
    void update_weights(const Value& weights) override { self_.attr("update_weights")(host::from_value(weights)); }

private:
    py::handle self_;
    py::object message_;
    bool payload_given_;
};

py::dict hook_reply(Hook hook, py::handle self, py::object message, bool payload_given, bool trusted) {
    HostHook port(self, std::move(message), payload_given);
    const HookReply reply = hook == Hook::Prediction ? custom_prediction_reply(port) : model_update_reply(port, trusted);
    py::dict out;
    for (const auto& [key, value] : reply) out[py::str(key)] = host::from_value(value);
    return out;
}

// Runs one handler's work on the shared executor and hands its reply to done:
// for the queue's record `msg`, or for the host's object `message` (a message
// that is no Message record is never trusted with weights).
void run_hook(Hook hook, PipelinePtr link, HostRef message, std::shared_ptr<Message> msg, Done done) {
    on_executor(
        [hook, link = std::move(link), message = std::move(message), msg = std::move(msg)]() -> py::object {
            py::object self = host::pipeline_object(link);
            if (self.is_none()) throw std::runtime_error("the pipeline is gone");
            if (msg) return hook_reply(hook, self, host::from_value(msg->payload), true, trusted_local_sender(*msg));
            py::object m = host::unwrap(message);
            const bool trusted = py::isinstance<Message>(m) && trusted_local_sender(*m.cast<std::shared_ptr<Message>>());
            return hook_reply(hook, self, m, false, trusted);
        },
        std::move(done));
}

MessageHandler queue_handler(Hook hook, PipelinePtr link) {
    MessageHandler h;
    // The link holds the pipeline weakly: the queue keeps no pipeline alive.
    h.run = [hook, link = std::move(link)](const std::shared_ptr<Message>& msg, const HostRef&, const HostRef&,
                                           Done done) -> CancelFn {
        run_hook(hook, link, {}, msg, std::move(done));
        return {};
    };
    return h;
}

py::object hook_coroutine(Hook hook, py::handle self, py::object message, const char* name) {
    PipelinePtr link = native_link(self);
    HostRef m = host::wrap(std::move(message));
    return host::make_coroutine(
        [hook, link, m](const HostRef&, Done done) -> CancelFn {
            run_hook(hook, link, m, nullptr, std::move(done));
            return {};
        },
        name);
}

// ---- update_weights --------------------------------------------------------------------------------

// What a parameter's value will be once converted, read from an array's header
// alone: its shape, with no data. Arrays of kinds that are no numbers (objects,
// texts, complex numbers) are refused as the conversion would refuse them.
// Other values (lists) are converted, since their shape is only known then.
NdArray header_of(py::handle value, const std::string& name) {
    if (!py::isinstance<py::array>(value)) return host::as_nd(value, name.c_str());
    py::array a = py::reinterpret_borrow<py::array>(value);
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw TypeError("parameter '" + name + "' must be an array of numbers, not of dtype " +
                        host::utf8_pass(py::str(a.dtype())));
    NdArray h;
    h.shape.assign(a.shape(), a.shape() + a.ndim());
    return h;
}

// The mapping's updates; with `headers_only`, each value holds only the shape
// its array will have.
std::vector<ParamUpdate> weight_updates(py::handle weights, bool headers_only = false) {
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    if (!py::isinstance(weights, mapping))
        throw host::must_be("weights", "a mapping of model names to parameter mappings", weights);
    std::vector<ParamUpdate> out;
    for (auto item : weights.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (!PyUnicode_Check(kv[0].ptr())) throw host::must_be("a model name", "str", kv[0]);
        const std::string model = host::utf8(kv[0]);
        if (!py::isinstance(kv[1], mapping))
            throw host::must_be("weights['" + model + "']", "a mapping of parameter names to arrays", kv[1]);
        for (auto param : kv[1].attr("items")()) {
            py::tuple pv = py::reinterpret_borrow<py::tuple>(param);
            if (!PyUnicode_Check(pv[0].ptr())) throw host::must_be("a parameter name", "str", pv[0]);
            const std::string name = host::utf8(pv[0]);
            out.push_back({model, name, headers_only ? header_of(pv[1], name) : host::as_nd(pv[1], name.c_str())});
        }
    }
    return out;
}

// ---- console tools ----------------------------------------------------------------------------------

std::string path_text(py::handle path) {
    py::object p = py::module_::import("os").attr("fspath")(path);
    if (PyBytes_Check(p.ptr())) p = py::module_::import("os").attr("fsdecode")(p);
    return host::utf8_pass(p);
}

SessionOps session_ops(Pipeline& p) {
    auto call = [&p](const char* method) {
        return [&p, method](const std::string& arg) {
            host::with_gil([&] {
                py::object automation = slot_object(p.parts.session_automation);
                if (std::string_view(method) == "sync_with_another_device")
                    automation.attr(method)(arg, py::arg("port") = 5000);
                else
                    automation.attr(method)(arg);
            });
        };
    };
    return SessionOps{call("export_session"), call("import_session"), call("sync_with_another_device"),
                      call("list_sessions")};
}

}  // namespace

namespace vk::pipeline::bind {

void setup_async_queue(py::handle self, Pipeline& p) {
    py::object agent = slot_object(p.parts.distribution);
    if (agent.is_none() || !host::truth(py::getattr(agent, "use_async", py::bool_(false)))) return;
    py::object queue = agent.attr("message_queue");
    const PipelinePtr link = native_link(self);
    const std::pair<const char*, Hook> hooks[] = {{"custom_prediction", Hook::Prediction},
                                                  {"model_update", Hook::Update}};
    for (const auto& [type, hook] : hooks) {
        py::object method = self.attr(hook == Hook::Prediction ? "_handle_custom_prediction_async"
                                                               : "_handle_model_update_async");
        // A host queue of another kind gets the coroutine methods.
        if (!service::register_native_handler(queue, type, queue_handler(hook, link), method))
            queue.attr("register_handler")(type, method);
    }
    agent.attr("start_queue_processor")();
    agent.attr("_start_health_checker")();
    io::print("✅ Async message queue initialized");
}

void bind_hooks(PipelineClass& c) {
    c.def("_setup_async_queue", [](py::object self) { setup_async_queue(self, self.cast<Pipeline&>()); },
          "Registers the pipeline's two message handlers on its agent's queue and starts the agent's threads "
          "when the agent runs asynchronously.");
    c.def("_handle_custom_prediction_async",
          [](py::object self, py::object message) -> Awaitable {
              return Awaitable(hook_coroutine(Hook::Prediction, self, std::move(message),
                                              "IntegratedPipeline._handle_custom_prediction_async"));
          },
          py::arg("message"),
          "The reply to a \"custom_prediction\" message: the label and confidence predict_single gives its text.");
    c.def("_handle_model_update_async",
          [](py::object self, py::object message) -> Awaitable {
              return Awaitable(hook_coroutine(Hook::Update, self, std::move(message),
                                              "IntegratedPipeline._handle_model_update_async"));
          },
          py::arg("message"),
          "The reply to a \"model_update\" message: its weights applied when a local sender with proper trust "
          "sent them.");
    c.def("update_weights",
          [](Pipeline& p, py::handle weights) {
              // Names, shapes and kinds are checked on the arrays' headers before any
              // conversion: a wrong update of any size is refused at once.
              std::vector<ParamUpdate> headers = weight_updates(weights, true);
              host::nogil([&] {
                  std::unique_lock lk(p.mutex());
                  update_weights(p, headers, true);
              });
              std::vector<ParamUpdate> updates = weight_updates(weights);
              host::nogil([&] {
                  std::unique_lock lk(p.mutex());
                  update_weights(p, updates);
              });
          },
          py::arg("weights"),
          "Replaces parameters of the pipeline's models ({model: {parameter: array}}), all of them or none.");
    c.def("_cross_session_availability",
          [](Pipeline& p) {
              const SessionOps ops = session_ops(p);
              host::nogil([&] { session_menu(ops); });
          },
          "The console menu that exports, imports, sends or lists sessions of the prediction memory.");
    c.def("validate_writable_path",
          [](Pipeline&, py::handle path) -> std::pair<bool, std::string> {
              std::string text;
              try {
                  text = path_text(path);
              } catch (py::error_already_set& e) {
                  if (!e.matches(PyExc_Exception)) throw;
                  return {false, "Validation error: " + host::utf8_pass(py::str(host::error_value(e)))};
              }
              return host::nogil([&] { return validate_writable_path(text); });
          },
          py::arg("path"), "Whether a file can be written at the path, and why not.");
    c.def("safe_pickle_save_with_feedback",
          [](Pipeline&, py::object data, py::handle suggested_path) {
              std::optional<std::string> hint;
              if (host::truth(suggested_path)) hint = host::utf8_pass(py::str(suggested_path));
              HostRef held = host::wrap(std::move(data));
              host::nogil([&] {
                  save_with_feedback(hint, [&] {
                      return host::with_gil([&] {
                          py::bytes b = py::module_::import("pickle").attr("dumps")(host::unwrap(held));
                          return std::string(b);
                      });
                  });
              });
          },
          py::arg("data"), py::arg("suggested_path"),
          "Asks at the console where to save an object with pickle, checks the place and saves it.");
}

}  // namespace vk::pipeline::bind
