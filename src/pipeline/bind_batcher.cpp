// AutoBatcherAutomation for the host. The batcher's worker predicts through
// the pipeline's batch road: directly for an IntegratedPipeline, and for any
// other object offering prediction_batch through that method (a plain function
// answers on the worker thread in the same GIL hold, a coroutine function runs
// on the bridge's loop). Host
// callbacks are called on the worker thread with the GIL; waits release it.
#include <cmath>

#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "pipeline/batcher.hpp"
#include "pipeline/bind_pipeline_batch.hpp"

namespace py = pybind11;
using namespace vk;
using vk::pipeline::AutoBatcher;
using vk::pipeline::BatchRequest;
using vk::pipeline::Delivery;
using vk::pipeline::Number;

namespace {

// Anything with __index__ gets past this test except a float, so 32 is converted while 32.0 and
// "32" are refused with an error naming the argument. Only the type is judged here; the
// max_batch_size setter checks the range itself with check_batch_size.
std::int64_t batch_arg(py::handle v) {
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) throw host::must_be("max_batch_size", "int", v);
    return host::int_saturating(v, "max_batch_size");
}

// Whole numbers and floats stay apart: 50 is stored through of_int and 50.0 through of_float, so
// number_object can later answer with the kind that was given.
Number wait_arg(py::handle v) {
    if (!PyFloat_Check(v.ptr()) && PyIndex_Check(v.ptr())) return Number::of_int(host::int_saturating(v, "max_wait_ms"));
    return Number::of_float(host::float_like(v, "max_wait_ms"));
}

// The integral flag alone picks the host type. The value itself is cast back to a 64-bit integer
// for the int case.
py::object number_object(const Number& n) {
    if (n.integral) return py::int_(static_cast<std::int64_t>(n.value));
    return py::float_(n.value);
}

// None or an infinite time-out: no limit; NaN is refused, as the host's own waits refuse it.
std::optional<double> timeout_arg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    const double t = host::float_like(v, "timeout");
    // NaN is not infinite, so without this test it would fall through to the last return and reach
    // the wait as a limit.
    if (std::isnan(t)) throw ValueError("Invalid value NaN (not a number)");
    // Only positive infinity lifts the limit. Negative infinity and negative numbers go on
    // unchanged to get_result.
    if (std::isinf(t) && t > 0) return std::nullopt;
    return t;
}

// How the batcher's pipeline predicts a batch, one delivery per text: the
// library's own batch road, a plain prediction_batch here and now, or a
// coroutine function's call through the bridge, its host values dropped in the
// GIL hold that reads its rows.
vk::pipeline::BatchCall batch_call(const PipelinePtr& link, const std::vector<Value>& texts) {
    // The answer takes one of two shapes: `now` holds the finished deliveries, or `start` and
    // `delivered` are set as a pair for a call that ends later. Only the coroutine road uses the
    // pair. Every road passes the number of texts to deliveries_of, so that the rows can be
    // matched against the requests.
    return host::with_gil([&] {
        vk::pipeline::BatchCall call;
        py::object pipe = host::pipeline_object(link);
        // A batcher without a pipeline fails the batch with the same kind of attribute error the
        // host gives for None.prediction_batch.
        if (pipe.is_none()) throw no_attribute("NoneType", "prediction_batch");
        py::list tx;
        for (const auto& t : texts) tx.append(host::from_value(t));
        // Only the native road reports failed rows of its own through r.failed; the two host roads
        // below hand deliveries_of an empty value in that place.
        if (vk::pipeline::bind::native_batch_road(pipe)) {
            auto r = vk::pipeline::bind::prediction_batch_rows(pipe, tx);
            call.now = vk::pipeline::bind::deliveries_of(pipe, r.rows, r.failed, texts.size());
            return call;
        }
        py::object method = pipe.attr("prediction_batch");
        // The kind of function is decided before the call. A plain function runs right here, while
        // a coroutine function must not be called yet, because its call belongs to `start`.
        if (!host::is_coroutine_function(method)) {
            call.now = vk::pipeline::bind::deliveries_of(pipe, method(tx), {}, texts.size());
            return call;
        }
        struct Refs {
            HostRef fn, list, owner;
        };
        // Both closures need the same three host references, and closures may be copied, so the
        // references sit in one shared block. `start` reads them and leaves them in place;
        // `delivered` empties them.
        auto refs = std::make_shared<Refs>(Refs{host::wrap(std::move(method)), host::wrap(std::move(tx)), host::wrap(std::move(pipe))});
        call.start = [refs](Done done) { host::call_host(Value(refs->fn), {Value(refs->list)}, HostRef{}, std::move(done)); };
        // The count is captured by value because `texts` is a reference to the caller's vector,
        // which need not live until the coroutine ends.
        call.delivered = [refs, n = texts.size()](Outcome got) {
            return host::with_gil([&] {
                // Moving the references into locals makes them die at the end of this lambda, with
                // the GIL held. Left in the shared block, they would be dropped wherever the last
                // copy of a closure is destroyed. Since they are emptied here, `delivered` can
                // serve only one outcome.
                HostRef f = std::exchange(refs->fn, nullptr), l = std::exchange(refs->list, nullptr);
                Outcome o = std::exchange(got, Outcome{});
                py::object pipe = host::unwrap(std::exchange(refs->owner, nullptr));
                // An error is thrown only after the references and the outcome have moved into
                // locals, so the failing path also releases them within this GIL hold.
                if (!o.ok()) std::rethrow_exception(o.error);
                return vk::pipeline::bind::deliveries_of(pipe, host::from_value(o.value), {}, n);
            });
        };
        return call;
    });
}

// The dict carries the host's own callback object, not the C++ callable, so it can be handed back
// through request_of, which reads the same four keys.
py::dict request_dict(const BatchRequest& r) {
    py::dict d;
    d["id"] = r.id;
    d["text"] = host::from_value(r.text);
    d["callback"] = host::from_value(r.callback_object);
    d["timestamp"] = r.timestamp;
    return d;
}

// A request the host hands back (a dict with "id", "text" and "callback").
BatchRequest request_of(py::handle v) {
    if (!PyDict_Check(v.ptr())) throw host::must_be("req", "dict", v);
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    BatchRequest r;
    // The id is the one required key: a dict without it raises KeyError, while a missing text,
    // callback or timestamp gets a default.
    r.id = host::int_like(py::object(d["id"]), "id");
    r.text = d.contains("text") ? Value(host::wrap(py::object(d["text"]))) : Value();
    // A callback that is present but false, such as None, counts as no callback, as it does in
    // add_request.
    if (d.contains("callback") && host::truth(d["callback"])) {
        auto cb = vk::pipeline::bind::host_callback(d["callback"]);
        // The id is already known here, so it is stored before the callable is handed on. In
        // add_request the id exists only after queuing, and the order is reversed.
        cb.id->store(r.id);
        r.callback_object = Value(host::wrap(py::reinterpret_borrow<py::object>(d["callback"])));
        r.callback = std::move(cb.fn);
    }
    r.timestamp = d.contains("timestamp") ? host::float_like(d["timestamp"], "timestamp") : 0.0;
    return r;
}

}  // namespace

VK_BIND(AutoBatcherAutomation) {
    py::class_<AutoBatcher, std::shared_ptr<AutoBatcher>> c(
        m, "AutoBatcherAutomation", "Gathers single-text prediction requests into batches for the pipeline.");
    c.def(py::init([](py::object pipeline, py::handle max_batch_size, py::handle max_wait_ms) {
              auto b = AutoBatcher::create(host::pipeline_link(std::move(pipeline)), batch_arg(max_batch_size),
                                           wait_arg(max_wait_ms));
              // The predictor is installed after creation because predictor_through needs the
              // finished batcher.
              b->set_predictor(vk::pipeline::predictor_through(b, &batch_call));
              return b;
          }),
          py::arg("pipeline"), py::arg("max_batch_size") = 32, py::arg("max_wait_ms") = 50);
    c.def_property(
        "pipeline", [](const AutoBatcher& b) { return host::pipeline_object(b.pipeline.get()); },
        [](AutoBatcher& b, py::object p) { b.pipeline.set(host::pipeline_link(std::move(p))); });
    c.def_property(
        "max_batch_size", [](const AutoBatcher& b) { return b.max_batch_size.get(); },
        [](AutoBatcher& b, py::handle v) {
            const std::int64_t n = batch_arg(v);
            // The check comes before the assignment, so a refused size leaves the previous one in
            // force.
            AutoBatcher::check_batch_size(n);
            b.max_batch_size.set(n);
        });
    c.def_property(
        "max_wait_ms", [](const AutoBatcher& b) { return number_object(b.max_wait_ms.get()); },
        [](AutoBatcher& b, py::handle v) {
            const Number w = wait_arg(v);
            // As with the batch size, a refused wait must not replace the present one.
            AutoBatcher::check_wait(w);
            b.max_wait_ms.set(w);
        });
    c.def_property_readonly("next_id", &AutoBatcher::next_id, "The id the next request receives.");
    c.def_property_readonly("processing", &AutoBatcher::processing, "Whether a worker is running or starting.");
    c.def_property_readonly("request_queue", [](const AutoBatcher& b) {
        py::object q = py::module_::import("collections").attr("deque")();
        for (const auto& r : b.queued()) q.attr("append")(request_dict(r));
        return q;
    }, "A copy of the requests waiting for a batch, oldest first.");
    c.def_property_readonly("results", [](const AutoBatcher& b) {
        py::dict d;
        for (const auto& [id, v] : b.results()) d[py::int_(id)] = host::from_value(v);
        return d;
    }, "A copy of the delivered values waiting for get_result, by request id.");
    c.def_property_readonly("result_events", [](const AutoBatcher& b) {
        py::dict d;
        for (const auto& [id, set] : b.events()) d[py::int_(id)] = set;
        return d;
    }, "Whether each registered request has been delivered, by request id.");

    c.def("add_request", [](AutoBatcher& b, py::object text, py::object callback) {
        // Without a callback the request is queued with an empty function and an empty object, and
        // its row waits in the results table for get_result.
        if (!host::truth(callback)) return b.add_request(Value(host::wrap(std::move(text))), {}, Value());
        auto cb = vk::pipeline::bind::host_callback(callback);
        const std::int64_t id = b.add_request(Value(host::wrap(std::move(text))), cb.fn, Value(host::wrap(callback)));
        // add_request gives out the id, so it can reach the cell that came with cb.fn only after
        // the request is queued.
        cb.id->store(id);
        return id;
    }, py::arg("text"), py::arg("callback") = py::none(),
       "Queues a text and returns its request id at once; the row goes to the callback, or to get_result.");
    c.def("get_result", [](AutoBatcher& b, std::int64_t id, py::handle timeout) {
        // The time-out is read from its host object before the wait, because the GIL is released
        // there.
        const auto t = timeout_arg(timeout);
        // The worker needs the GIL to predict through the host. If this thread kept it while
        // waiting, the worker could not deliver the row being waited for.
        Value v = host::nogil([&] { return b.get_result(id, t); });
        return host::from_value(v);
    }, py::arg("request_id"), py::arg("timeout") = 5,
       "The delivered row of a request without callback (None on a time-out, for an unknown id, or after a "
       "failed prediction); collecting removes it.");
    c.def("cleanup_stale", [](AutoBatcher& b, double max_age) { b.cleanup_stale(max_age); },
          py::arg("max_age_seconds") = 300, "Removes the entries of requests delivered at least max_age_seconds ago.");
    c.def("_start_processing", [](AutoBatcher& b) { b.start_processing(); },
          "Starts a worker thread unless one is running.");
    c.def("_process_batches", [](AutoBatcher& b) { host::nogil([&] { b.process_batches(); return 0; }); },
          "Runs the worker loop on this thread until the queue is empty (at once when a worker runs).");
    c.def("_process_batch", [](AutoBatcher& b, py::handle batch) {
        std::vector<BatchRequest> reqs;
        // The whole batch is converted before the GIL is released and before anything is
        // predicted, so one malformed request raises without any of the batch being processed.
        for (py::handle r : batch) reqs.push_back(request_of(r));
        host::nogil([&] { b.process_batch(reqs); return 0; });
    }, py::arg("batch"), "Predicts a batch of requests in one call and delivers each its row.");
    c.def("_deliver_result", [](AutoBatcher& b, py::handle req, py::handle result, py::handle error) {
        BatchRequest r = request_of(req);
        // A given error wins: the result argument is then ignored and the request receives a
        // failed outcome. Only error=None delivers the result, even when that result is None.
        Delivery d{error.is_none() ? Outcome::of(Value(host::wrap(py::reinterpret_borrow<py::object>(result))))
                                   : Outcome::fail(host::host_error(error)),
                   Value()};
        host::nogil([&] { b.deliver_result(r, d); return 0; });
    }, py::arg("req"), py::arg("result"), py::arg("error") = py::none(),
       "Hands a request its row (or the error) through its callback or the results table, then signals it.");
}
