// The pipeline's single-text and asynchronous entry points, all through its
// request batcher: predict_async submits and waits a bounded time (the value
// stays for the batcher's get_result), predict_single waits for its own row
// with the GIL released and returns its record, predict_async_await is a
// coroutine that the batcher's delivery completes (no thread parked per
// request; through the agent when it runs asynchronously), and
// predict_batch_async predicts a list on the shared executor.
#include <algorithm>
#include <atomic>

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/interrupt.hpp"
#include "pipeline/batch_entries.hpp"
#include "pipeline/bind_pipeline_batch.hpp"

namespace vk::pipeline::bind {

namespace {

constexpr const char* kBatcherError = "[=] error in automatic batcher: ";

// The slot is read at each call, so a replaced batcher is used from the next request on. The
// shared_ptr keeps the batcher alive for a caller still waiting on it without the GIL, even if the
// slot changes meanwhile.
std::shared_ptr<AutoBatcher> batcher_of(Pipeline& p) {
    py::object b = slot_object(p.parts.batcher);
    if (!py::isinstance<AutoBatcher>(b)) throw host::must_be("batcher", "AutoBatcherAutomation", b);
    return b.cast<std::shared_ptr<AutoBatcher>>();
}

// The agent, when the pipeline has one working asynchronously.
py::object async_agent(Pipeline& p) {
    py::object d = slot_object(p.parts.distribution);
    // An object with no use_async attribute counts as not asynchronous, so callers have one test
    // for the agent road: a result other than None.
    if (d.is_none() || !host::truth(py::getattr(d, "use_async", py::bool_(false)))) return py::none();
    return d;
}

// `work`'s result; a failure of the batcher is printed and gives None.
template <class F> py::object or_batcher_error(F&& work) {
    // Only failures inside `work` become None. Whatever a caller does before or after this call
    // still raises.
    return guarded(std::forward<F>(work), [](const Failure& f) -> py::object {
        io::print(kBatcherError + f.text);
        return py::none();
    });
}

py::object predict_async(py::object self, py::handle text, py::handle callback) {
    Pipeline& p = self.cast<Pipeline&>();
    return or_batcher_error([&]() -> py::object {
        auto b = batcher_of(p);
        HostCallback cb;
        Value fn;
        // A false callback (None, for one) leaves cb.fn, cb.id and fn empty, and the request is
        // then submitted without a callback.
        if (host::truth(callback)) {
            cb = host_callback(callback);
            fn = Value(host::wrap(py::reinterpret_borrow<py::object>(callback)));
        }
        const std::int64_t id =
            b->add_request(Value(host::wrap(py::reinterpret_borrow<py::object>(text))), cb.fn, fn);
        // The id exists only once add_request has returned, so it is stored afterwards. It is
        // atomic because the worker thread may read it to log the callback's error.
        if (cb.id) cb.id->store(id);
        // The GIL must be released here: a plain callback runs on the worker thread and needs it.
        // The wait's result is not looked at, so a delivery slower than 10 s still gives the
        // caller its id.
        host::nogil([&] { return b->wait_delivered(id, 10.0); });
        b->cleanup_stale(300.0);
        return py::int_(id);
    });
}

py::object predict_single(py::object self, py::handle text) {
    Pipeline& p = self.cast<Pipeline&>();
    // Checked outside or_batcher_error, so an unusable text raises to the caller instead of being
    // printed and answered with None.
    require_text_with_words(text, "predict_single", "text");
    DeliveryWait wait;
    py::object id = or_batcher_error([&]() -> py::object {
        auto b = batcher_of(p);
        // Comes before the request is queued: on the batcher's own worker thread, the wait below
        // would be for a delivery that this same thread has to make.
        b->check_not_worker();
        return py::int_(
            b->add_request(Value(host::wrap(py::reinterpret_borrow<py::object>(text))), wait.callback(), Value(), false));
    });
    // Ids are ints, so None can only mean that the submission failed and was printed. Going on to
    // take() would wait for a delivery that no request will bring.
    if (id.is_none()) return py::none();
    Delivery d = host::nogil([&] { return wait.take(); });
    // Raised outside or_batcher_error, so a failed prediction reaches the caller as its own error,
    // unlike a failed submission.
    if (!d.outcome.ok()) host::raise(d.outcome.error);
    return host::from_value(d.record);
}

// The executor road: the batcher's delivery completes the awaiting future.
py::object await_batcher(Pipeline& p, py::handle text) {
    // The batcher is looked up at the call, so a wrong one raises there and not at the await. The
    // text is submitted only when the coroutine's starter runs.
    auto work = awaiting_record(batcher_of(p));
    HostRef t = host::wrap(py::reinterpret_borrow<py::object>(text));
    return host::make_coroutine([work, t](const HostRef&, Done done) { return work(Value(t), std::move(done)); },
                                "predict_async_await");
}

// The agent road: its request for the agent id "local", bounded by timeout + 5 s.
py::object await_agent(py::handle agent, py::handle text, py::handle timeout) {
    // Host addition keeps the number's own form for the message: 30 gives "35s" and 2.5 gives
    // "7.5s". A timeout that cannot be added to 5, such as None, raises before any coroutine
    // exists. The agent receives the plain timeout, so it has 5 s to report its own before this
    // bound ends the wait.
    py::object bound = py::reinterpret_steal<py::object>(PyNumber_Add(timeout.ptr(), py::int_(5).ptr()));
    if (!bound) throw py::error_already_set();
    const double seconds = host::float_like(bound, "timeout");
    const std::string message = "[-] Prediction timed out after " + py::str(bound).cast<std::string>() + "s";
    py::object call = py::module_::import("functools")
                          .attr("partial")(agent.attr("request_prediction_async"), "local", text,
                                           py::arg("timeout") = timeout);
    HostRef fn = host::wrap(call);
    return host::make_coroutine(
        [fn, seconds, message](const HostRef& loop, Done done) {
            // The starter borrows fn and loop by reference, so bounded_call has to invoke it
            // before returning.
            return bounded_call(
                host::host_executor(host::unwrap(loop)), seconds, message,
                [&](Done end) { return host::call_host(Value(fn), {}, loop, std::move(end)); }, std::move(done));
        },
        "predict_async_await");
}

py::object predict_async_await(py::object self, py::handle text, py::handle timeout);

bool keeps_library_method(py::handle obj, const char* name) {
    // Both lookups go through a class, where an inherited method is the very same object. A
    // subclass that defines its own gives another object, and the answer is false.
    py::object own = host::package_attr("IntegratedPipeline").attr(name);
    py::object mine = py::type::handle_of(obj).attr(name);
    return mine.is(own);
}

}  // namespace

std::function<CancelFn(Value, Done)> native_await_work(py::handle pipeline) {
    // The type test has to come first, since the cast below it is valid only for a Pipeline. An
    // empty function sends the caller to the host's method, while a wrong object in the batcher
    // slot throws from batcher_of.
    if (!py::isinstance<Pipeline>(pipeline) || !keeps_library_method(pipeline, "predict_async_await")) return {};
    Pipeline& p = pipeline.cast<Pipeline&>();
    if (!async_agent(p).is_none()) return {};
    return awaiting_record(batcher_of(p));
}

namespace {

py::object predict_async_await(py::object self, py::handle text, py::handle timeout) {
    Pipeline& p = self.cast<Pipeline&>();
    py::object agent = async_agent(p);
    // The road is chosen at each call, from the agent's state at that moment. The timeout bounds
    // the agent road only.
    if (agent.is_none()) return await_batcher(p, text);
    return await_agent(agent, text, timeout);
}

py::object predict_batch_async(py::object self, py::handle texts, py::handle callback) {
    // Both checks run at the call, before a coroutine exists, and hold for either road. A tuple is
    // refused as well.
    if (!PyList_Check(texts.ptr())) throw host::must_be("texts", "list", texts);
    require_texts_with_words(texts, "predict_batch_async");
    Pipeline& p = self.cast<Pipeline&>();
    py::object agent = async_agent(p);
    // An asynchronous agent that lacks the batch method is passed over, and the pipeline predicts
    // the list itself.
    if (!agent.is_none() && py::hasattr(agent, "request_batch_prediction_async")) {
        HostRef fn = host::wrap(py::module_::import("functools")
                                    .attr("partial")(agent.attr("request_batch_prediction_async"), py::arg("agent_id") = "local",
                                                     py::arg("texts") = texts, py::arg("callback") = callback));
        return host::make_coroutine(
            [fn](const HostRef& loop, Done done) { return host::call_host(Value(fn), {}, loop, std::move(done)); },
            "predict_batch_async");
    }
    // These references keep the pipeline, the list and the callback alive until the executor gets
    // to them, after this frame has gone.
    HostRef me = host::wrap(self), list = host::wrap(py::reinterpret_borrow<py::object>(texts));
    HostRef cb = host::truth(callback) ? host::wrap(py::reinterpret_borrow<py::object>(callback)) : HostRef{};
    return host::make_coroutine(
        [me, list, cb](const HostRef& loop, Done done) -> CancelFn {
            auto predict = [me, list] {
                // Tested before the GIL is asked for: a thread that requests it while the
                // interpreter shuts down may never get control back. The throw turns that into an
                // ordinary failure.
                if (!host::host_callable_here()) throw std::runtime_error("the interpreter is exiting");
                return host::with_gil([&] {
                    py::object s = host::unwrap(me), l = host::unwrap(list);
                    // Decided when the work runs. A subclass's own prediction_batch is called
                    // through the host, so its override is honoured.
                    return Value(host::wrap(native_batch_road(s) ? prediction_batch_rows(s, l).rows
                                                                 : s.attr("prediction_batch")(l)));
                });
            };
            std::function<void(Value, Done)> then;
            // `end` goes to the callback's call, so the callback's completion is what reports the
            // end of this step. The loop is passed along for a callback that is a coroutine
            // function.
            if (cb) then = [cb, loop](Value rows, Done end) { host::call_host(Value(cb), {rows}, loop, std::move(end)); };
            predict_on_shared_executor(predict, std::move(then), std::move(done));
            // An empty CancelFn gives a cancelled await nothing to stop, so a prediction already
            // handed over is not interrupted from here.
            return {};
        },
        "predict_batch_async");
}

}  // namespace

void bind_batch_entries(PipelineClass& c) {
    c.def("predict_async", &predict_async, py::arg("text"), py::arg("callback") = py::none(),
          "Submits a text to the request batcher and waits up to 10 s for its delivery; returns the request id "
          "(the row goes to the callback, or stays for batcher.get_result), or None when the batcher failed.");
    c.def("predict_single",
          [](py::object self, host::Typed<"str"> text) -> host::Typed<"dict[str, typing.Any]"> {
              return predict_single(self, text);
          },
          py::arg("text"),
          "The prediction of one text through the request batcher: {'prediction': label, 'confidence': the row's "
          "maximum, 'probabilities': the row}; raises the error of a failed prediction.");
    c.def("predict_async_await", &predict_async_await, py::arg("text"), py::arg("timeout") = 30,
          "Awaitable predict_single: through the agent when it runs asynchronously (bounded by timeout + 5 s), "
          "else completed by the batcher's delivery.");
    c.def("predict_batch_async", &predict_batch_async, py::arg("texts"), py::arg("callback") = py::none(),
          "Awaitable prediction_batch of a list of texts on the shared executor; the rows also go to the callback.");
}

}  // namespace vk::pipeline::bind
