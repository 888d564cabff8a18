// The prediction entry points of PipelineAsyncManager: predict and its two
// bridges, the two coroutines, the queued entry and its submission, the batch
// entries, the direct advanced method and the advanced batch report.
//
// The host collaborators (the pipeline, its agent, the prediction manager) are
// reached through one port (HostPort) that reads them from the manager at each
// use: the library's IntegratedPipeline is predicted through its request
// batcher directly, any other pipeline through its predict_async_await
// coroutine; the advanced road awaits the agent's
// request_advanced_prediction_async. Waits run without the GIL.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/event_loop.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/pyfmt.hpp"
#include "guards/input_sanitizer.hpp"
#include "pipeline/bind_pipeline_batch.hpp"
#include "service/async_manager_predict.hpp"
#include "service/bind_async_manager.hpp"

namespace py = pybind11;

namespace vk::bindings {

namespace {

using service::AdvancedRequest;
using service::AsyncManager;
using service::PredictWork;
using M = PyAsyncManager;

// Bounds of a request dictionary's parts.
constexpr std::size_t kMaxRequestItems = 10000;        // titles, rules, label-map entries
// Signed, because array extents are read as int64 and compared with it directly; check_array also
// divides it by an extent, so it has to stay positive.
constexpr std::int64_t kMaxFeatureValues = 10000000;   // elements of X
// Counted in code points, not bytes, so a preview of four-byte characters can take 256 bytes.
constexpr std::size_t kMaxPreview = 64;                // characters of a text in an audit preview

// A dictionary counts as a request only when all five keys are present. X and y may hold None, but
// their keys must still be there.
const char* kRequestKeys[] = {"test_titles", "label_map", "rules", "X", "y"};

// None becomes an empty Value, so the C++ side can test is_none() without the GIL; anything else
// is wrapped as a reference to the host object. The GIL must be held here.
Value val(py::handle h) { return h.is_none() ? Value() : Value(host::wrap(py::reinterpret_borrow<py::object>(h))); }

// The way back from val, used for answers and for arguments handed to host calls. It creates or
// touches host objects, so the GIL must be held.
py::object obj(const Value& v) { return host::from_value(v); }

// Host work whose host errors leave as C++ errors (HostError, HostInterrupt).
template <class F> auto as_cpp(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        // This call has to throw: for an F with a result, running past the handler would end the
        // function without a return value.
        host::rethrow_host_error(e);
    }
}

// An absent value stays nullopt instead of becoming an empty string, so the guards and the audit
// can tell "not given" from "given but empty".
std::optional<std::string> opt_text(py::handle v, const char* name) {
    auto s = host::text_arg(v, name, false, true);
    if (!s) return std::nullopt;
    return host::utf8_pass(*s);
}

// ---- the port --------------------------------------------------------------------------------------

class HostPort final : public service::PredictPort {
public:
    explicit HostPort(HostRef owner_ref) : owner_ref_(std::move(owner_ref)) {}

    // The manager's host object (GIL held); the port reads its collaborators
    // there at each use, so a replaced pipeline is seen at once.
    py::object owner() const {
        // Calling the weakref yields a new strong reference, or None once the manager is
        // collected. The returned object therefore keeps the manager alive for as long as the
        // caller holds it.
        py::object o = host::unwrap(owner_ref_)();
        if (o.is_none()) throw std::runtime_error("the async manager is gone");
        return o;
    }

    // Chooses the text road now, under the GIL, and returns work that can be started later, once
    // per attempt. The pipeline seen at this moment serves every start of that work; a pipeline
    // put in its place later is used only by work built afterwards.
    PredictWork text_work(const Value& input) override {
        return host::with_gil([&]() -> PredictWork {
            return as_cpp([&]() -> PredictWork {
                py::object pipeline = owner().attr("pipeline");
                if (auto native = pipeline::bind::native_await_work(pipeline))
                    return [native, input](Done d) { return native(input, std::move(d)); };
                // Looking the method up here makes a pipeline without predict_async_await fail
                // while the work is being built, not inside an attempt.
                Value fn(host::wrap(pipeline.attr("predict_async_await")));
                return [fn, input](Done d) { return host::call_host(fn, {input}, HostRef(), std::move(d), 1); };
            });
        });
    }

    // Text work for callers that do not switch the pipeline to autonomous themselves, such as
    // _predict_sync. The switch comes first and both steps run under one GIL hold.
    PredictWork prepare_text(const Value& input) override {
        return host::with_gil([&] {
            ensure_autonomous();
            return text_work(input);
        });
    }

    // Checks the types at once, so a wrong argument raises in the calling thread, but leaves the
    // host call to be put together when the work starts. In contrast to text_work, the pipeline
    // and its agent are looked up at each start, so a retry sees a replaced pipeline.
    PredictWork advanced_work(const AdvancedRequest& r, double timeout) override {
        host::with_gil([&] {
            py::object t = obj(r.test_titles), l = obj(r.label_map), u = obj(r.rules);
            // These are exact type checks: an instance of a list or dict subclass is refused here,
            // although check_request lets it through. None is refused as well, so the three parts
            // are mandatory on the advanced road.
            if (!PyList_CheckExact(t.ptr())) throw host::must_be("test_titles", "list", t);
            if (!PyDict_CheckExact(l.ptr())) throw host::must_be("label_map", "dict", l);
            if (!PyList_CheckExact(u.ptr())) throw host::must_be("rules", "list", u);
            if (!r.agent_id.is_none() && !r.agent_id.text()) {
                py::object a = obj(r.agent_id);
                if (!PyUnicode_Check(a.ptr())) throw host::must_be("agent_id", "str or None", a);
            }
        });
        // The work captures the weak reference itself and not the port, so it can outlive the port
        // without keeping the manager alive.
        HostRef owner = owner_ref_;
        return [owner, r, timeout](Done d) -> CancelFn {
            Value fn;
            std::exception_ptr err;
            // The GIL is taken just to build the call. Errors are carried out of the block in err,
            // because a started work reports through its Done callback and not by throwing at
            // whoever started it.
            host::with_gil([&] {
                try {
                    py::object m = host::unwrap(owner)();
                    // The manager may have been collected between building the work and starting
                    // it, so the reference is tested again here.
                    if (m.is_none()) throw std::runtime_error("the async manager is gone");
                    py::object agent = m.attr("pipeline").attr("distribution");
                    // functools.partial binds the keyword arguments in advance, which leaves a
                    // callable without arguments for call_host. It also holds references to the
                    // parts until the call is finished.
                    fn = Value(host::wrap(py::module_::import("functools").attr("partial")(
                        agent.attr("request_advanced_prediction_async"), m.attr("prediction_manager"),
                        py::arg("use_transformer") = r.use_transformer, py::arg("agent_id") = "local",
                        py::arg("test_titles") = obj(r.test_titles), py::arg("label_map") = obj(r.label_map),
                        py::arg("rules") = obj(r.rules), py::arg("X") = obj(r.X), py::arg("y") = obj(r.y),
                        py::arg("timeout") = timeout)));
                } catch (py::error_already_set& e) {
                    // The Python error is turned into a C++ exception while the GIL is still held,
                    // so the stored pointer can be passed on to threads that do not hold it.
                    err = host::host_error(host::error_value(e));
                } catch (...) {
                    err = std::current_exception();
                }
            });
            if (err) {
                // Nothing was started, so the outcome is delivered straight away and the empty
                // cancel function tells the caller there is nothing to cancel.
                d(Outcome::fail(err));
                return {};
            }
            return host::call_host(fn, {}, HostRef(), std::move(d), 1);
        };
    }

    // Recognises an answer that reports failure in its content: both "prediction" and "result" are
    // present and both are None. {"prediction": None, "result": None} counts as failed;
    // {"prediction": None} alone does not, because the second key is missing.
    bool failed_answer(const Value& answer) override {
        // An answer already held as JSON is examined without taking the GIL; only a host object
        // needs it.
        if (const json* j = std::get_if<json>(&answer.v))
            return j->is_object() && j->contains("prediction") && j->contains("result") &&
                   (*j)["prediction"].is_null() && (*j)["result"].is_null();
        if (!answer.host()) return false;
        return host::with_gil([&] {
            py::object a = obj(answer);
            if (!PyDict_Check(a.ptr())) return false;
            py::dict d = py::reinterpret_borrow<py::dict>(a);
            return d.contains("prediction") && d.contains("result") && d["prediction"].is_none() &&
                   d["result"].is_none();
        });
    }

    // Switches the pipeline to autonomous handling once. Later calls return at the flag, so the
    // message is printed and the explainer touched only when the flag was false, and it can be
    // called before each request.
    void ensure_autonomous() override {
        host::with_gil([&] {
            as_cpp([&] {
                py::object p = owner().attr("pipeline");
                if (host::truth(p.attr("autonomous"))) return;
                io::print("[=+=] Initiating Autonomous prediction handling...");
                p.attr("autonomous") = true;
                // The ensemble and its explainer are optional: a missing attribute and a None
                // value are treated alike, and the explainer step is then skipped.
                py::object ens = py::getattr(p, "ensemble", py::none());
                py::object expl = ens.is_none() ? py::none() : py::getattr(ens, "explainer", py::none());
                if (!expl.is_none()) expl.attr("supervised_learning") = false;
            });
        });
    }

private:
    // The core keeps the port and the host object keeps the core, so a strong reference here would
    // close a cycle and the manager would never be destroyed.
    HostRef owner_ref_;  // weakref.ref to the manager's host object
};

// Returns the manager's port, installing one on first use. The dynamic cast means that a port of
// another kind in the core is replaced by a HostPort. Needs the GIL, since it makes a weak
// reference to self.
std::shared_ptr<HostPort> port_of(py::handle self, M& s) {
    auto p = std::dynamic_pointer_cast<HostPort>(s.core->predict_port());
    if (p) return p;
    p = std::make_shared<HostPort>(host::wrap(py::module_::import("weakref").attr("ref")(self)));
    s.core->set_predict_port(p);
    return p;
}

M& me(py::handle self) { return self.cast<M&>(); }

// Turns the guard's verdict into an exception. It is called after the GIL is taken back, and for
// None it simply returns so that the request goes on.
void raise_refusal(service::GuardRefusal r) {
    switch (r) {
        case service::GuardRefusal::Ip: throw SecurityError("[==] IP not allowed");
        case service::GuardRefusal::Rate: throw SecurityError("[==] Rate limit exceeded");
        case service::GuardRefusal::Auth: throw SecurityError("[==] Authentication failed");
        case service::GuardRefusal::None: break;
    }
}

// ---- the input check of predict --------------------------------------------------------------------

struct CheckedInput {
    // Set only by check_request. Together with the method name it decides which road predict
    // takes.
    bool request = false;   // a request dictionary
    // A str for a single text or a tuple input, a list for a list input, and the whole dictionary
    // for a request.
    py::object road_input;  // what the text road predicts
    // Filled only for a request dictionary; for texts it stays empty and must not be used to build
    // advanced work.
    AdvancedRequest adv;    // the advanced road's parts
    // A plain string for a single text and a JSON array for several. It is cut from the cleaned
    // text, so the audit never shows the raw input.
    Value preview;          // "text_preview": the first characters of each text
};

std::string head(const std::string& s) {
    // The first kMaxPreview code points of a UTF-8 text.
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < kMaxPreview) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence: "é" starts with 0xC3, which is below
        // 0xE0, so i moves by 2. For "né" i goes 0, 1, 3 while n counts two characters, so the cut
        // never falls inside a character.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++n;
    }
    // If the text ends in the middle of a sequence, the last step can carry i past the end, hence
    // the min.
    return s.substr(0, std::min(i, s.size()));
}

// A text item, cleaned: SecurityError for a non-text or a text beyond the limit.
std::string clean_text(py::handle item, std::int64_t max_len) {
    // No conversion is tried: bytes, numbers and None are refused instead of being turned into
    // text.
    if (!PyUnicode_Check(item.ptr())) throw SecurityError("[-] Input must be a string");
    return InputSanitizer::sanitize_text(host::utf8_pass(py::reinterpret_borrow<py::str>(item)), max_len);
}

// The length of any object, or 0 when it has none. The Python error is cleared because the
// function is also used while a refusal is being reported, where a second error must not take its
// place. For a str this is the number of code points.
std::size_t size_of(py::handle v) {
    Py_ssize_t n = PyObject_Size(v.ptr());
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// A request dictionary's parts, checked: titles like texts, lists and arrays
// for type and size. The titles are cleaned into a new list; the caller's
// dictionary is left as it is.
CheckedInput check_request(py::dict d, std::int64_t max_len) {
    // Type and size tests come before the loop over the titles, so an oversized request is refused
    // before any title has been cleaned. Each failed test raises SecurityError, which predict
    // audits and passes on.
    CheckedInput in;
    in.request = true;
    // The keys are known to exist, because check_texts gets here only after is_request_dict has
    // found all five.
    py::object titles = d["test_titles"], label_map = d["label_map"], rules = d["rules"], X = d["X"], y = d["y"];
    if (!PyList_Check(titles.ptr())) throw SecurityError("[-] test_titles must be a list of (title, label) pairs");
    if (size_of(titles) > kMaxRequestItems)
        throw SecurityError("[-] test_titles holds more than " + std::to_string(kMaxRequestItems) + " titles");
    if (!PyDict_Check(label_map.ptr())) throw SecurityError("[-] label_map must be a dict");
    if (size_of(label_map) > kMaxRequestItems)
        throw SecurityError("[-] label_map holds more than " + std::to_string(kMaxRequestItems) + " labels");
    if (!PyList_Check(rules.ptr())) throw SecurityError("[-] rules must be a list");
    if (size_of(rules) > kMaxRequestItems)
        throw SecurityError("[-] rules holds more than " + std::to_string(kMaxRequestItems) + " rules");
    // Checks one optional feature argument. Objects with both a shape and a dtype are judged by
    // rank, element count and element kind without reading their values; otherwise only a list or
    // a tuple is accepted.
    auto check_array = [](py::handle a, const char* name, std::size_t max_rank) {
        if (a.is_none()) return;
        if (py::hasattr(a, "shape") && py::hasattr(a, "dtype")) {
            py::tuple shape = a.attr("shape");
            if (shape.size() > max_rank)
                throw SecurityError(std::string("[-] ") + name + " must have at most " + std::to_string(max_rank) +
                                    " dimensions");
            std::int64_t n = 1;
            for (py::handle k : shape) {
                const std::int64_t e = k.cast<std::int64_t>();
                // The division tests the product before it is formed, so n cannot overflow. For
                // shape (5000, 3000) the limit is 10000000 / 3000 = 3333 and n = 5000 exceeds it,
                // so it is refused; (5000, 2000) gives exactly 5000 and passes. An extent of 0
                // skips the division and makes the count 0.
                if (e > kMaxFeatureValues || (e > 0 && n > kMaxFeatureValues / e))
                    throw SecurityError(std::string("[-] ") + name + " is too large");
                n *= e;
            }
            if (n > kMaxFeatureValues) throw SecurityError(std::string("[-] ") + name + " is too large");
            // NumPy's one-letter kind codes: float, signed, unsigned, bool and unicode text pass.
            // Others, such as object arrays ("O") or complex numbers ("c"), are refused.
            const char kind = a.attr("dtype").attr("kind").cast<std::string>()[0];
            if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b' && kind != 'U')
                throw SecurityError(std::string("[-] ") + name + " must hold numbers");
            return;
        }
        if (!PyList_Check(a.ptr()) && !PyTuple_Check(a.ptr()))
            throw SecurityError(std::string("[-] ") + name + " must be an array, a list or None");
        // For a list or tuple it is the outer length that is counted.
        if (size_of(a) > static_cast<std::size_t>(kMaxFeatureValues))
            throw SecurityError(std::string("[-] ") + name + " is too large");
    };
    // X may be a matrix with one row per sample; y may have one dimension at most.
    check_array(X, "X", 2);
    check_array(y, "y", 1);
    py::list clean, preview_src;
    json preview = json::array();
    for (py::handle item : titles) {
        // A bare string must be refused here: it is a sequence too, and "abc" would otherwise be
        // read as title "a" with further parts "b" and "c".
        if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr()))
            throw SecurityError("[-] test_titles must be a list of (title, label) pairs");
        py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        // Only an empty pair is refused. A title without a label passes this check, since the
        // label is not needed to clean the title.
        if (pair.size() < 1) throw SecurityError("[-] test_titles must be a list of (title, label) pairs");
        std::string t = clean_text(pair[0], max_len);
        preview.push_back(head(t));
        py::list parts;
        parts.append(host::str_from_pass(t));
        // Whatever follows the title, normally its label, is carried over as the same object.
        for (std::size_t i = 1; i < pair.size(); ++i) parts.append(pair[i]);
        // The pair keeps its kind, tuple or list, so later code sees the shape the caller used.
        clean.append(PyTuple_Check(item.ptr()) ? py::object(py::tuple(parts)) : py::object(parts));
    }
    // "default" applies only when the key is absent; an explicit None is kept and passes the check
    // below.
    py::object agent_id = d.contains("agent_id") ? py::object(d["agent_id"]) : py::object(py::str("default"));
    if (!agent_id.is_none() && !PyUnicode_Check(agent_id.ptr())) throw SecurityError("[-] agent_id must be a string");
    py::dict copy(d);
    copy["test_titles"] = clean;
    in.road_input = copy;
    // The advanced road gets the list of cleaned titles, not the one found in the request.
    in.adv.test_titles = val(clean);
    in.adv.label_map = val(label_map);
    in.adv.rules = val(rules);
    in.adv.X = val(X);
    in.adv.y = val(y);
    in.adv.agent_id = val(agent_id);
    // A missing key means false; a present one is judged by its Python truth value, so it need not
    // be a bool.
    in.adv.use_transformer = d.contains("use_transformer") && host::truth(d["use_transformer"]);
    in.preview = Value(std::move(preview));
    return in;
}

// A dictionary that lacks one of the keys is not a request. It then goes through the text checks
// of check_texts, where a dict does not count as a sequence.
bool is_request_dict(py::handle texts) {
    if (!PyDict_Check(texts.ptr())) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(texts);
    for (const char* k : kRequestKeys)
        if (!d.contains(k)) return false;
    return true;
}

// The input check: a text is one item; a sequence's items (a tuple item for
// its first element) are each a text; a request dictionary's parts are
// checked. The road receives cleaned copies; the caller's input is unchanged.
CheckedInput check_texts(py::handle texts, std::int64_t max_len) {
    // Requests are sorted out first, because none of the text branches below would read a
    // dictionary by its keys.
    if (is_request_dict(texts)) return check_request(py::reinterpret_borrow<py::dict>(texts), max_len);
    CheckedInput in;
    if (PyUnicode_Check(texts.ptr())) {
        // An empty str is refused before cleaning, and an empty list or tuple at the end of the
        // function, with the same message.
        if (size_of(texts) == 0) throw SecurityError("[==] Input validation failed - empty text");
        std::string t = clean_text(texts, max_len);
        in.preview = Value(head(t));
        in.road_input = host::str_from_pass(t);
        return in;
    }
    py::list clean;
    json preview = json::array();
    bool fallback = false;
    std::size_t n = 0;
    if (!PySequence_Check(texts.ptr())) fallback = true;  // no items to read by position
    else try {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(texts);
        n = seq.size();
        for (std::size_t i = 0; i < n; ++i) {
            py::object item = seq[i];
            // For a (text, label) tuple only the text is checked and predicted. An empty tuple
            // raises IndexError here, which leads to the fallback below.
            if (PyTuple_Check(item.ptr())) item = item[py::int_(0)];
            std::string t = clean_text(item, max_len);
            preview.push_back(head(t));
            clean.append(host::str_from_pass(t));
        }
    } catch (py::error_already_set& e) {
        // Only these two errors mean that the input cannot be read by position; another error
        // raised by a custom sequence goes on. A SecurityError from clean_text is no Python error
        // and passes this handler untouched, so a bad text is never retried through the fallback.
        if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError)) throw;
        fallback = true;
    }
    if (fallback) {
        // An input whose items cannot be read by position: the first item of
        // its first item stands for it.
        py::object item = as_cpp([&] { return py::reinterpret_borrow<py::object>(texts)[py::int_(0)][py::int_(0)]; });
        std::string t = clean_text(item, max_len);
        in.preview = Value(head(t));
        in.road_input = host::str_from_pass(t);
        return in;
    }
    if (n == 0) throw SecurityError("[==] Input validation failed - empty text");
    in.preview = Value(std::move(preview));
    // For a list every text goes to the road, but for a tuple only its first element does. ("a",
    // "b") is predicted as "a", while both elements were checked and appear in the preview.
    in.road_input = PyTuple_Check(texts.ptr()) ? py::object(clean[0]) : py::object(clean);
    return in;
}

// ---- predict ---------------------------------------------------------------------------------------

struct PredictArgs {
    // None and 0 both end up as the manager's default in predict_impl; the same holds for retries.
    std::optional<double> timeout;
    std::optional<std::int64_t> retries;
    std::optional<Secret> api_key;
    std::optional<std::string> client_ip;
    std::string method = "advanced";
};

// Checks and converts the arguments before predict_impl runs. Its errors therefore raise to the
// caller, where an error inside predict_impl would be printed and answered with None. The batch
// entries convert once and reuse the result for each text.
PredictArgs predict_args(py::handle timeout, py::handle retries, py::handle api_key, py::handle client_ip,
                         py::handle method) {
    PredictArgs a;
    if (!timeout.is_none()) {
        // Text is refused explicitly, so that a timeout such as "5" is an error even if the
        // conversion below could parse it.
        if (PyUnicode_Check(timeout.ptr()) || PyBytes_Check(timeout.ptr()) || !PyNumber_Check(timeout.ptr()))
            throw host::must_be("timeout", "a number or None", timeout);
        a.timeout = host::float_like(timeout, "timeout");
    }
    if (!retries.is_none()) {
        // An empty result means that the value is not an int, so a float such as 2.0 is meant to
        // fail here with a type error instead of being rounded.
        auto r = host::exact_int(retries);
        if (!r) throw host::must_be("retries", "int or None", retries);
        a.retries = *r;
    }
    if (auto k = opt_text(api_key, "api_key")) a.api_key = Secret(std::move(*k));
    a.client_ip = opt_text(client_ip, "client_ip");
    a.method = host::utf8_pass(*host::text_arg(method, "method", false, false));
    return a;
}

// The view points into the Secret's own storage, so the PredictArgs must outlive its use.
// predict_impl holds them for its whole run, including the stretch without the GIL.
std::optional<std::string_view> view(const std::optional<Secret>& s) {
    if (!s) return std::nullopt;
    return s->view();
}

// Runs one request through fixed stages: autonomous switch, guard, input check, capacity, start if
// needed, then the attempts. SecurityError and interrupts leave to the caller; other ordinary
// errors are printed and the answer is None, so a caller must take None as a failure.
py::object predict_impl(py::handle self, py::handle texts, const PredictArgs& a) {
    M& s = me(self);
    // A reference of its own keeps the core alive while the GIL is released and other threads may
    // let go of the manager.
    std::shared_ptr<AsyncManager> core = s.core;
    // Stands before the try, so an error thrown here reaches the caller and is not turned into a
    // printed None. On the loop's own thread the wait below would block the loop that has to
    // finish the work.
    service::refuse_on_loop_thread(*core, "predict");
    auto port = port_of(self, s);
    const auto& ip = a.client_ip;
    try {
        port->ensure_autonomous();
        // The guard sees the key and the address before the input is examined, so a refused client
        // costs no text cleaning.
        raise_refusal(host::nogil([&] {
            return core->guard_request(view(a.api_key), ip ? std::optional<std::string_view>(*ip) : std::nullopt);
        }));
        CheckedInput in;
        try {
            in = as_cpp([&] { return check_texts(texts, core->config->max_text_length); });
        } catch (const SecurityError& e) {
            // Host objects can be read only with the GIL, so the length and the reason are taken
            // before it is released for the audit. The length means characters for a str, items
            // for a list, and 0 for an input without a length.
            const std::int64_t n = static_cast<std::int64_t>(size_of(texts));
            std::string reason = e.what();
            host::nogil([&] {
                core->audit("input_rejected", {{"reason", Value(reason)}, {"original_length", Value(n)}}, ip);
            });
            throw;
        }
        // Comes before the start, so a request refused for capacity does not bring a stopped
        // manager up.
        host::nogil([&] { service::check_capacity(*core, ip); });
        if (!core->is_running() && !host::nogil([&] { return core->start(); }))
            throw std::runtime_error("[-] AsyncWrapper not running and failed to start");
        // 0 selects the default just as None does, so a caller cannot ask for "no time" or, on the
        // next line, for "no retries". A negative value is passed on unchanged.
        const double timeout = (!a.timeout || *a.timeout == 0) ? core->default_timeout : *a.timeout;
        const std::int64_t retries = (!a.retries || *a.retries == 0) ? core->max_retries : *a.retries;
        // Counted once per request and not per attempt, and only after the guard, the input check,
        // the capacity check and the start have succeeded.
        host::nogil([&] { core->bump_stat("total_requests"); });
        service::AttemptPlan plan;
        // The method alone does not choose the advanced road: it needs a request dictionary too. A
        // plain text with the default method "advanced" takes the text road, and so does a request
        // dictionary with any other method.
        plan.advanced = in.request && a.method == "advanced";
        // The work is built while the GIL is held and is started by run_attempts without it. A
        // type error found while building, such as None for rules, is printed below and answered
        // with None.
        plan.work = plan.advanced ? port->advanced_work(in.adv, timeout) : port->text_work(val(in.road_input));
        plan.preview = in.preview;
        plan.client_ip = ip;
        // The GIL must be free during the wait, because the host coroutines need it to make
        // progress.
        Value answer = host::nogil([&] { return service::run_attempts(*core, *port, plan, timeout, retries); });
        return obj(answer);
    } catch (const SecurityError&) {
        // The two handlers that only rethrow must stand before the general one, which would
        // otherwise swallow refusals and Ctrl-C.
        throw;  // refusals reach the caller
    } catch (const HostInterrupt&) {
        throw;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
        io::print("[-] Error in predict function: " + py::str(e.value()).cast<std::string>());
        try {
            // Thrown again as a C++ exception merely to obtain the std::exception that
            // print_traceback takes.
            host::rethrow_host_error(e);
        } catch (const std::exception& x) {
            io::print_traceback(x);
        }
    } catch (const std::exception& e) {
        io::print("[-] Error in predict function: " + error_text(std::current_exception()));
        io::print_traceback(e);
    }
    return py::none();
}

// ---- the bridges and coroutines --------------------------------------------------------------------

double seconds_arg(py::handle v, const char* name) { return host::float_like(v, name); }

// Gathers the parts for the advanced entries that do not go through check_request. Only agent_id
// is checked here; the types of the titles, label map and rules are checked by advanced_work.
AdvancedRequest advanced_parts(py::handle t, py::handle l, py::handle r, py::handle X, py::handle y,
                               py::handle agent_id, py::handle use_transformer) {
    if (!agent_id.is_none() && !PyUnicode_Check(agent_id.ptr())) throw host::must_be("agent_id", "str or None", agent_id);
    AdvancedRequest a;
    a.test_titles = val(t);
    a.label_map = val(l);
    a.rules = val(r);
    a.X = val(X);
    a.y = val(y);
    a.agent_id = val(agent_id);
    a.use_transformer = host::truth(use_transformer);
    return a;
}

// ---- the advanced method and the batch report ------------------------------------------------------

py::tuple unpack3(py::handle answer) {
    // Follows Python's rule for unpacking into three names and accepts any iterable. It stops at
    // the fourth element, so an endless iterator cannot keep it running; two elements give
    // "expected 3, got 2".
    py::list got;
    for (py::handle v : answer) {
        got.append(v);
        if (got.size() > 3) throw ValueError("too many values to unpack (expected 3)");
    }
    if (got.size() < 3)
        throw ValueError("not enough values to unpack (expected 3, got " + std::to_string(got.size()) + ")");
    return py::tuple(got);
}

// Predicts on the calling thread through the given prediction manager, without the manager's loop,
// guards or attempts. An ordinary failure is logged and yields a triple of the same shape as a
// success, so callers can unpack it either way.
py::object advanced_method_impl(py::handle self, py::handle manager, py::handle test_titles, py::handle label_map,
                                py::handle rules, py::handle X, py::handle y, py::handle method) {
    M& s = me(self);
    auto port = port_of(self, s);
    try {
        return as_cpp([&]() -> py::object {
            port->ensure_autonomous();
            py::object answer;
            // Only this exact text selects the first variant; any other value, including one that
            // is not a str, selects the second.
            if (PyUnicode_Check(method.ptr()) && py::str(method).cast<std::string>() == "Transformer_included") {
                io::print("== PREDICTION 1: (advanced predictions with expected labels transformer included)");
                // Whether the transformer takes part is read from this manager's pipeline and not
                // from the prediction manager passed in.
                answer = manager.attr("advanced_prediction_method")(
                    test_titles, label_map, rules, py::arg("X") = X, py::arg("y") = y, py::arg("show_proba") = true,
                    py::arg("top_k") = 4, py::arg("use_transformer") = s.pipeline.attr("use_transformer"),
                    py::arg("return_attention") = false);
            } else {
                io::print("== PREDICTION 2: (titles only without transformer) ==");
                py::list titles;
                // The labels are dropped: [("rain today", "weather")] becomes ["rain today"].
                for (py::handle item : test_titles) titles.append(item[py::int_(0)]);
                answer = manager.attr("advanced_prediction_method")(titles, label_map, rules, py::arg("X") = X,
                                                                   py::arg("y") = y, py::arg("show_proba") = true);
            }
            // Stands inside the try, so an answer with the wrong number of parts is logged and
            // replaced by the failure triple like any other error.
            return unpack3(answer);
        });
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        io::log_error("[-] Advanced prediction failed: " + error_text(std::current_exception()));
    }
    return py::make_tuple(py::none(), py::none(), 0.0);
}

// A queued request needs a running manager to be served: when the manager
// stopped within the minimum interval between starts, the start waits out the
// rest of that interval (waking at Ctrl-C) instead of being refused, which
// would leave the request queued with nothing to serve it.
bool start_for_queued(AsyncManager& core) {
    const double interval = core.config->min_start_interval;
    // With an interval of 5 s and a last start 2 s ago, 5 - 2 leaves 3 s to wait. A last start
    // longer ago than the interval gives a negative value and no wait.
    const double wait = interval - (vk::wall_time() - core.last_start_time.load());
    // A wait longer than the interval means the last start lies in the future, as after the wall
    // clock was set back; waiting is then skipped so that it cannot last far beyond the interval.
    if (wait > 0.0 && wait <= interval) {
        std::mutex mu;
        std::condition_variable cv;
        std::unique_lock lk(mu);
        // The deadline is set on the steady clock, so a change of the wall clock during the wait
        // neither stretches nor shortens it.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait));
        // Nobody notifies this local condition variable and its predicate is never true, so the
        // wait ends at the deadline or through an interrupt. The caller has to release the GIL
        // first, as predict_async does.
        vk::interruptible_wait_until(cv, lk, until, [] { return false; });
    }
    return core.start();
}

// Starts the manager for the batch entries. A failed start raises here before any text is
// predicted, whereas in predict it would be printed and answered with None.
void auto_start(AsyncManager& core) {
    if (!core.is_running() && !host::nogil([&] { return core.start(); }))
        throw std::runtime_error("[-] Wrapper not running and failed to start");
}

py::list predict_batch_impl(py::handle self, py::handle texts, py::handle timeout, py::handle api_key) {
    if (!PyList_Check(texts.ptr())) throw host::must_be("texts", "list", texts);
    // One set of arguments serves the whole batch. It has no client address, and its retries are
    // left to the manager's default.
    PredictArgs a = predict_args(timeout, py::none(), api_key, py::none(), py::str("advanced"));
    auto_start(*me(self).core);
    py::list out;
    py::list items = py::reinterpret_borrow<py::list>(texts);
    // The size is read again in each round, because predict_impl releases the GIL and another
    // thread may change the list meanwhile.
    for (std::size_t i = 0; i < items.size(); ++i) {
        py::object item = items[i];
        // Items are checked as they are reached: with ["a", 5] the text "a" is predicted before
        // the type error is raised, and its answer is lost.
        if (!item.is_none() && !PyUnicode_Check(item.ptr())) throw host::must_be("texts items", "str or None", item);
        // A failed prediction adds None, so answers stay at the positions of their texts. A
        // refusal raises and ends the batch. As the items are texts, they take the text road
        // despite the method "advanced".
        out.append(predict_impl(self, item, a));
    }
    return out;
}

// The first sample's attention rate: the mean of 1 / (1 + e^-w) over its
// weights; none without an attention classifier or cached weights.
std::optional<double> attention_rate(py::handle pipeline) {
    py::object model2 = pipeline.attr("model2");
    if (model2.is_none()) return std::nullopt;
    py::object cache = model2.attr("cache");
    // Weights exist only if something has put them into the cache before, so a missing key is a
    // normal case and gives no rate.
    if (!cache.contains("attn_weights")) return std::nullopt;
    py::object w = cache[py::str("attn_weights")];
    if (w.is_none()) return std::nullopt;
    // Converted to a contiguous array of doubles, so weights of any rank can be read as one flat
    // run through data() and size().
    auto first = vk::host::ensure_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(
        py::module_::import("numpy").attr("asarray")(w)[py::int_(0)]);
    // Weights of 0 give 0.5 each. With the two weights 0 and ln 3 the sigmoids are 0.5 and 0.75,
    // so the rate is 0.625.
    return service::mean_sigmoid(first.data(), static_cast<std::size_t>(first.size()));
}

// Works in two phases: first one advanced prediction over the whole request, whose confidence and
// index serve as hints, then a text prediction per title that is re-scored with those hints and
// compared with the expected label. The result is a list of summary lines; an ordinary error
// inside the try gives an empty list.
py::list advanced_batch_impl(py::handle self, py::handle test_titles, py::handle label_map, py::handle rules,
                             py::handle X, py::handle y, py::handle api_key, py::handle client_ip) {
    M& s = me(self);
    service::refuse_on_loop_thread(*s.core, "advanced_batch_prediction");
    try {
        return as_cpp([&]() -> py::list {
            // Held for the whole report, so the settings read below come from one pipeline even if
            // the manager's pipeline is replaced during the predictions.
            py::object pipeline = s.pipeline;
            const double performance_score = host::float_like(pipeline.attr("performance_result"), "performance_result");
            py::dict reverse;
            // Turns label to index into index to label: {"sport": 0} becomes {0: "sport"}. If two
            // labels share an index, the later one wins.
            for (py::handle kv : label_map.attr("items")()) reverse[kv[py::int_(1)]] = kv[py::int_(0)];
            const std::size_t n_classes = size_of(label_map);
            // Read before the predictions below, so it reflects the weights that an earlier
            // prediction left in the cache.
            const std::optional<double> attn = attention_rate(pipeline);
            py::list titles, expected;
            // Here each item needs both a title and a label; a missing label raises and ends the
            // report. The two lists stay aligned by position.
            for (py::handle item : test_titles) {
                titles.append(item[py::int_(0)]);
                expected.append(item[py::int_(1)]);
            }
            // Holds all five request keys, so predict recognises it as a request and takes the
            // advanced road.
            py::dict payload;
            payload["test_titles"] = test_titles;
            payload["label_map"] = label_map;
            payload["rules"] = rules;
            payload["X"] = X;
            payload["y"] = y;
            payload["use_transformer"] = true;
            py::object timeout = pipeline.attr("timeout");

            py::object result = py::none(), confidence = py::none();
            std::optional<std::int64_t> final_idx;
            // Without intents the request goes through the guarded predict, which yields neither a
            // confidence nor a final index here. With intents the prediction manager is called
            // directly and supplies both where it can.
            if (!host::truth(pipeline.attr("intents"))) {
                PredictArgs a = predict_args(timeout, py::none(), api_key, client_ip, py::str("advanced"));
                result = predict_impl(self, payload, a);
            } else {
                py::tuple t = advanced_method_impl(self, s.prediction_manager, test_titles, label_map, rules, X, y,
                                                   py::str("Transformer_included"));
                result = t[0];
                // After a failed advanced prediction this is 0.0 and not None, so the scorer gets
                // a confidence of 0 instead of none.
                confidence = t[2];
                try {
                    py::object idx = py::none();
                    if (PyList_Check(result.ptr()) && py::len(result) > 0) {
                        py::object first = result[py::int_(0)];
                        // The index is taken from the first result: [{"index": 2}] gives 2. A dict
                        // without "index" gives None and leaves final_idx unset.
                        idx = py::getattr(first, "get")("index");
                    } else if (PyDict_Check(result.ptr())) {
                        idx = result.attr("get")("index");
                    }
                    if (!idx.is_none()) final_idx = py::int_(idx).cast<std::int64_t>();
                } catch (py::error_already_set& e) {
                    // Only a missing key or position is tolerated as "no index"; other errors,
                    // such as a first result without a get method, end the report.
                    if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_IndexError)) throw;
                }
            }
            std::string shown = "N/A";
            if (PyDict_Check(result.ptr())) {
                py::object p = result.attr("get")("predicted");
                // A stored None is printed as "None", while a missing key is printed as "N/A"; get
                // alone cannot tell the two apart.
                shown = p.is_none() && !py::reinterpret_borrow<py::dict>(result).contains("predicted")
                            ? "N/A"
                            : py::str(p).cast<std::string>();
            } else {
                shown = py::str(result).cast<std::string>();
            }
            io::print("[=+=] Local single advanced prediction: " + shown + " With confidence: " +
                      (confidence.is_none() ? std::string("N/A") : py::str(confidence).cast<std::string>()));

            io::print("[=] Initiating batch prediction...");
            // Each title is predicted again as a plain text of its own, so every one passes the
            // guards and counts as a request.
            py::list rows = predict_batch_impl(self, titles, timeout, api_key);

            // One scorer serves all rows and is taught after each of them, so the order of the
            // titles affects the later scores.
            service::BatchRescorer scorer(n_classes, host::float_like(pipeline.attr("error_decay"), "error_decay"),
                                          performance_score);
            std::optional<double> conf;
            if (!confidence.is_none()) conf = host::float_like(confidence, "confidence");
            io::print("========📊 PREDICTION RESULTS============");
            py::list output;
            // Stops at the shortest list, like Python's zip, so no index below can run past an
            // end.
            const std::size_t n = std::min({py::len(titles), py::len(expected), py::len(rows)});
            auto np_asarray = py::module_::import("numpy").attr("asarray");
            // An index without a label still gets a readable name: with no entry for 7 the result
            // is "class_7".
            auto label_of = [&](std::int64_t idx) -> py::object {
                py::int_ k(idx);
                if (reverse.contains(k)) return reverse[k];
                return py::str("class_" + std::to_string(idx));
            };
            for (std::size_t i = 0; i < n; ++i) {
                py::object t = titles[i], e = expected[i], r = rows[i];
                // A dict answer is replaced by its probabilities; an answer of another form must
                // itself be the row of numbers.
                if (PyDict_Check(r.ptr()) && py::reinterpret_borrow<py::dict>(r).contains("probabilities"))
                    r = r[py::str("probabilities")];
                auto row = vk::host::ensure_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(
                    np_asarray(r, py::arg("dtype") = "float64"));
                // The answer None of a failed title converts to an array without dimensions, so it
                // is stopped here and ends the whole report, as does a matrix.
                if (row.ndim() != 1) throw ValueError("a batch row must be one row of class probabilities");
                std::vector<double> probs(row.data(), row.data() + row.size());
                // The confidence, the attention rate and the final index are the same for each
                // title, since they come from the first phase; only the probabilities differ.
                service::TitleScore sc = scorer.score(std::move(probs), conf, attn, final_idx);
                py::object label = label_of(sc.predicted_index);
                const std::string label_text = py::str(label).cast<std::string>();
                io::print("");
                io::print("📌 Input: '" + py::str(t).cast<std::string>() + "'");
                io::print("   [=] Expected: " + py::str(e).cast<std::string>());
                io::print("   🎯 Predicted: " + label_text + " (" + pyfmt::format(sc.pred_conf, ".1%") + ")");
                io::print("   🔍 Top possibilities:");
                for (const auto& [idx, c] : sc.top) {
                    std::string bar;
                    // One block stands for 5 percent and the remainder is cut off: 0.87 * 20 =
                    // 17.4 prints 17 blocks.
                    for (std::int64_t k = 0; k < static_cast<std::int64_t>(c * 20); ++k) bar += "█";
                    io::print("[•]   " + pyfmt::format(py::str(label_of(idx)).cast<std::string>(), "<25") + " " + bar +
                              " " + pyfmt::format(c, ".1%"));
                }
                io::print("===== COMPARISON MATCHING =====");
                // Python equality between the label and the expected value, so the titles must
                // carry label names: an expected 0 does not match "sport".
                const bool correct = label.equal(e);
                // Taught only after the title has been scored, so a title's own expected label
                // cannot influence its result.
                scorer.learn(sc.predicted_index, correct);
                if (correct) io::print("[✅] CORRECT!");
                else io::print("[❌] INCORRECT (expected: " + py::str(e).cast<std::string>() + ")");
                output.append(py::str(t).cast<std::string>() + " -> " + label_text + " With " +
                              pyfmt::format(sc.pred_conf, ".1%") + " Confidence");
            }
            io::print("");
            io::print("[=] Batch complete");
            // Called through the Python attribute, so an override in a subclass is respected.
            io::print("[=] Stats: " + py::str(py::reinterpret_borrow<py::object>(self).attr("get_stats")()).cast<std::string>());
            io::print("[=] Returning predicted output.");
            return output;
        });
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        // The lines gathered before the error are dropped with the failed call, so the caller gets
        // the full report or an empty list.
        io::print("[=] Error in advanced batch prediction: " + error_text(std::current_exception()));
        io::print_traceback(e);
    }
    return py::list();
}

}  // namespace

// The methods take self as a host object and not as PyAsyncManager&, because the port needs that
// object for its weak reference and the batch entries hand it on to predict_impl.
void bind_manager_predict(py::class_<PyAsyncManager>& c) {
    c.def(
        "predict",
        [](py::object self, py::object texts, py::object timeout, py::object retries, py::object api_key,
           py::object client_ip, py::object method) {
            PredictArgs a = predict_args(timeout, retries, api_key, client_ip, method);
            return predict_impl(self, texts, a);
        },
        py::arg("texts"), py::arg("timeout") = py::none(), py::arg("retries") = py::none(),
        py::arg("api_key") = py::none(), py::arg("client_ip") = py::none(), py::arg("method") = "advanced",
        "One guarded prediction with bounded attempts on the manager's loop: the road's answer, or None after a "
        "failure (printed); a guard, input or capacity refusal raises SecurityError.");
    c.def(
        "_predict_sync",
        [](py::object self, py::object text, py::object timeout) {
            M& s = me(self);
            const double t = seconds_arg(timeout, "timeout");
            service::refuse_on_loop_thread(*s.core, "_predict_sync");
            auto port = port_of(self, s);
            // In contrast to predict, the bridge does not start a stopped manager; the caller must
            // have done so.
            if (!s.core->loop()) throw std::runtime_error("[-] Event loop not available");
            // The work is built with the GIL held; beginning it and waiting for it then happen
            // without the GIL, which the loop needs to run host code.
            PredictWork work = port->prepare_text(val(text));
            auto core = s.core;
            return obj(host::nogil([&] { return service::bridge_wait(*core, service::begin_text(*core, work, t), t); }));
        },
        py::arg("text"), py::arg("timeout"),
        "The text road's bridge: the prediction on the manager's loop, waited for at most timeout + 1 s.");
    c.def(
        "_predict_with_timeout",
        [](py::object self, py::object text, py::object timeout) {
            M& s = me(self);
            const double t = seconds_arg(timeout, "timeout");
            // Built when the method is called and not when the coroutine is awaited, so a missing
            // pipeline method raises at the call. The pipeline is not switched to autonomous here.
            PredictWork work = port_of(self, s)->text_work(val(text));
            return host::make_coroutine(
                [work, t](const HostRef& loop, Done done) {
                    // Runs on the loop that awaits the coroutine and not on the manager's own, so
                    // the manager need not be running.
                    return service::run_text(host::host_executor(host::unwrap(loop)), work, t, std::move(done));
                },
                "_predict_with_timeout");
        },
        py::arg("text"), py::arg("timeout"),
        "Awaitable prediction of one input through the pipeline's predict_async_await within timeout seconds.");
    c.def(
        "_advanced_predict_sync",
        [](py::object self, py::object test_titles, py::object label_map, py::object rules, py::object X,
           py::object y, py::object agent_id, py::object use_transformer, py::object timeout) {
            M& s = me(self);
            const double t = seconds_arg(timeout, "timeout");
            AdvancedRequest r = advanced_parts(test_titles, label_map, rules, X, y, agent_id, use_transformer);
            service::refuse_on_loop_thread(*s.core, "_advanced_predict_sync");
            if (!s.core->loop()) throw std::runtime_error("[-] Event loop not available");
            auto port = port_of(self, s);
            // The types are checked before the autonomous switch, so a call with wrong arguments
            // leaves the pipeline as it was.
            PredictWork work = port->advanced_work(r, t);
            port->ensure_autonomous();
            auto core = s.core;
            return obj(
                host::nogil([&] { return service::bridge_wait(*core, service::begin_advanced(*core, work, t), t); }));
        },
        py::arg("test_titles"), py::arg("label_map"), py::arg("rules"), py::arg("X") = py::none(),
        py::arg("y") = py::none(), py::arg("agent_id") = py::none(), py::arg("use_transformer") = false,
        py::arg("timeout") = 30.0,
        "The advanced road's bridge: the agent's advanced request on the manager's loop, waited for at most "
        "timeout + 1 s.");
    c.def(
        "advanced_predict_async_await",
        [](py::object self, py::object test_titles, py::object label_map, py::object rules, py::object X,
           py::object y, py::object use_transformer, py::object agent_id, py::object timeout) {
            M& s = me(self);
            const double t = seconds_arg(timeout, "timeout");
            AdvancedRequest r = advanced_parts(test_titles, label_map, rules, X, y, agent_id, use_transformer);
            // Wrong types raise here at the call, but the agent is looked up only when the
            // coroutine is awaited.
            PredictWork work = port_of(self, s)->advanced_work(r, t);
            return host::make_coroutine(
                [work, t](const HostRef& loop, Done done) {
                    return service::run_advanced(host::host_executor(host::unwrap(loop)), work, t, std::move(done));
                },
                "advanced_predict_async_await");
        },
        py::arg("test_titles"), py::arg("label_map"), py::arg("rules"), py::arg("X") = py::none(),
        py::arg("y") = py::none(), py::arg("use_transformer") = false, py::arg("agent_id") = py::none(),
        py::arg("timeout") = 30.0,
        "Awaitable advanced prediction through the pipeline's agent within timeout + 5 s; None after an error "
        "other than a time-out (printed).");
    c.def(
        "predict_async",
        [](py::object self, py::object text, py::object test_titles, py::object label_map, py::object rules,
           py::object callback) {
            if (!test_titles.is_none() && !PyList_Check(test_titles.ptr()))
                throw host::must_be("test_titles", "list or None", test_titles);
            if (!label_map.is_none() && !PyDict_Check(label_map.ptr()))
                throw host::must_be("label_map", "dict or None", label_map);
            if (!rules.is_none() && !PyList_Check(rules.ptr())) throw host::must_be("rules", "list or None", rules);
            M& s = me(self);
            auto core = s.core;
            auto port = port_of(self, s);
            port->ensure_autonomous();
            if (!core->is_running()) host::nogil([&] { return start_for_queued(*core); });
            // Kept apart from the request, because the request is moved into the queue and the id
            // is still needed for the warning and the return value.
            std::string id = host::nogil([&] { return service::next_request_id(*core); });
            io::print("[===] request Queued... ");
            service::QueuedPredictRequest r;
            r.id = id;
            // Wrapped directly and not through val, so a text of None reaches the road as the
            // host's None and not as an empty Value.
            r.text = Value(host::wrap(text));
            r.test_titles = val(test_titles);
            r.label_map = val(label_map);
            r.rules = val(rules);
            // A falsy callback is stored as empty, so the code that delivers the outcome needs
            // only one test.
            r.callback = host::truth(callback) ? val(callback) : Value();
            r.text_road = port->text_work(r.text);  // decided now, while the GIL is held
            const bool queued = host::nogil([&] { return core->request_queue.put_nowait(std::move(r)); });
            if (!queued) {
                io::log_warning("[=] Request queue full, rejecting request " + id);
                // A rejected request still reports to its callback, on the calling thread and
                // before the id is returned. The caller learns of the rejection only this way or
                // from the log.
                if (host::truth(callback)) {
                    try {
                        callback(obj(service::callback_failure("queue_full")));
                    } catch (py::error_already_set& e) {
                        // An ordinary error of the callback is logged and the id is still
                        // returned; KeyboardInterrupt and SystemExit go on.
                        if (!e.matches(PyExc_Exception)) throw;
                        io::log_error("[-] Async request failed: " + py::str(e.value()).cast<std::string>());
                    }
                }
            }
            return id;
        },
        py::arg("text"), py::arg("test_titles") = py::none(), py::arg("label_map") = py::none(),
        py::arg("rules") = py::none(), py::arg("callback") = py::none(),
        "Queue one prediction request; returns its id at once, the outcome goes to the callback.");
    c.def(
        "_submit_request",
        [](py::object self, py::object request, py::object method) {
            if (!PyDict_Check(request.ptr())) throw host::must_be("request", "dict", request);
            auto m = opt_text(method, "method");
            py::dict d = py::reinterpret_borrow<py::dict>(request);
            // A missing key and a value of None both become an empty Value, so optional parts need
            // no separate test.
            auto get = [&](const char* k) { return d.contains(k) ? val(d[k]) : Value(); };
            service::QueuedPredictRequest r;
            // An id that is not a str is ignored, and the request keeps its default id.
            if (d.contains("id") && PyUnicode_Check(py::object(d["id"]).ptr())) r.id = host::utf8_pass(d["id"]);
            // Any other method, None included, means the text road, which needs only "text"; the
            // advanced road needs the three parts below but not X and y.
            const bool advanced = m && *m == "advanced";
            if (!advanced) {
                if (!d.contains("text")) throw KeyError("'text'");
                r.text = Value(host::wrap(d["text"]));
            } else {
                for (const char* k : {"test_titles", "label_map", "rules"})
                    if (!d.contains(k)) throw KeyError(std::string("'") + k + "'");
            }
            r.test_titles = get("test_titles");
            r.label_map = get("label_map");
            r.rules = get("rules");
            r.X = get("X");
            r.y = get("y");
            py::object cb = d.contains("callback") ? py::object(d["callback"]) : py::object(py::none());
            r.callback = host::truth(cb) ? val(cb) : Value();
            M& s = me(self);
            // Called for its effect only: it makes sure the core has a port before it gets a
            // request that must be predicted through one.
            port_of(self, s);
            auto core = s.core;
            host::nogil([&] { core->submit_request(std::move(r), m); });
        },
        py::arg("request"), py::arg("method") = py::none(),
        "Schedule one queued request on the manager's loop as a pending task; its callback gets the outcome.");
    c.def(
        "predict_batch",
        [](py::object self, py::object texts, py::object timeout, py::object api_key) {
            return predict_batch_impl(self, texts, timeout, api_key);
        },
        py::arg("texts"), py::arg("timeout") = py::none(), py::arg("api_key") = py::none(),
        "predict for each text of a list, in order (the advanced method); the list of answers.");
    c.def(
        "single_pass_predict_batch",
        [](py::object self, py::object texts, py::object timeout, py::object api_key) {
            M& s = me(self);
            auto_start(*s.core);
            // Any method name other than "advanced" leads to the text road, so even a request
            // dictionary among the texts is predicted there.
            PredictArgs a = predict_args(timeout, py::none(), api_key, py::none(), py::str("singlepass"));
            py::list out;
            if (PyList_Check(texts.ptr()) || PyTuple_Check(texts.ptr())) {
                py::sequence seq = py::reinterpret_borrow<py::sequence>(texts);
                for (std::size_t i = 0; i < seq.size(); ++i) out.append(predict_impl(self, seq[i], a));
            } else {
                // Other iterables, such as a generator, are read one item at a time, and each item
                // is predicted before the next one is drawn.
                for (py::handle item : texts) out.append(predict_impl(self, item, a));
            }
            return out;
        },
        py::arg("texts"), py::arg("timeout"), py::arg("api_key") = py::none(),
        "predict with the single-pass method for each text, in order; the list of answers.");
    c.def(
        "advanced_prediction_method",
        [](py::object self, py::object manager, py::object test_titles, py::object label_map, py::object rules,
           py::object X, py::object y, py::object method) {
            return advanced_method_impl(self, manager, test_titles, label_map, rules, X, y, method);
        },
        py::arg("manager"), py::arg("test_titles"), py::arg("label_map"), py::arg("rules"), py::arg("X") = py::none(),
        py::arg("y") = py::none(), py::arg("method") = "Transformer_included",
        "One advanced prediction by the given prediction manager on this thread: its (results, label, confidence), "
        "or (None, None, 0.0) after a failure (logged).");
    c.def(
        "advanced_batch_prediction",
        [](py::object self, py::object test_titles, py::object label_map, py::object rules, py::object X, py::object y,
           py::object api_key, py::object client_ip) {
            return advanced_batch_impl(self, test_titles, label_map, rules, X, y, api_key, client_ip);
        },
        py::arg("test_titles"), py::arg("label_map"), py::arg("rules"), py::arg("X") = py::none(),
        py::arg("y") = py::none(), py::arg("api_key") = py::none(), py::arg("client_ip") = py::none(),
        "Classify labelled titles one by one with a re-scored report (printed): one summary line per title.");
}

}  // namespace vk::bindings
