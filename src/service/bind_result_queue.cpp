// Host classes of the result queue and the worker pool: coroutine methods over
// the C++ AsyncResultQueue and WorkerPool, and the port through which they reach
// host callbacks, WebSocket connections, the result stream and the JSON codec.
#include "core/host/kit.hpp"

#include "core/console.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/gc.hpp"
#include "core/host/json_host.hpp"
#include "core/host/typed.hpp"
#include "service/result_queue.hpp"
#include "service/task_threads.hpp"
#include "service/worker_pool.hpp"

namespace py = pybind11;
using namespace vk;
using host::from_value;
using host::to_value;
using host::unwrap;
using host::wrap;

namespace {

using Awaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]">;
// Argument types as signatures show them (the binding checks the values itself).
using TextArg = host::Typed<"str">;
using OptTextArg = host::Typed<"str | None">;
using IntArg = host::Typed<"int">;
using FlagArg = host::Typed<"bool">;
using MappingArg = host::Typed<"collections.abc.Mapping[str, typing.Any]">;
using OptMappingArg = host::Typed<"collections.abc.Mapping[str, typing.Any] | None">;
using CallbackArg = host::Typed<"collections.abc.Callable[..., typing.Any] | None">;
using PredictArg = host::Typed<"collections.abc.Callable[..., dict[str, typing.Any]]">;
using DictArg = host::Typed<"dict[str, typing.Any]">;
using AwaitNone = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, None]">;

// ---- the port ---------------------------------------------------------------------------------

Outcome call_now(py::handle fn, const py::tuple& args, const py::dict& kwargs) {
    // Needs the GIL held by the caller. The conversion with to_value sits inside the try as well,
    // so a Python error raised while reading the answer becomes a failed Outcome just like one
    // raised by the call itself.
    try {
        py::object r = py::reinterpret_borrow<py::object>(fn)(*args, **kwargs);
        return Outcome::of(to_value(r));
    } catch (py::error_already_set& e) {
        return Outcome::fail(host::host_error(host::error_value(e)));
    }
}

// The methods take the GIL themselves, so the queue can call them from threads of its own. Those
// that get a done report trouble through it: an early return without calling done would leave the
// waiting step hanging.
struct HostPort final : ResultQueueHost {
    CancelFn run_callback(const Value& callback, const HostRef& loop, const Value& request_id, const Value& result,
                          const Value& error, Done done) override {
        // This test comes before the GIL is taken, because a thread that asks for the GIL of a
        // finalizing interpreter may hang or be ended. Reporting a failure still lets the request
        // finish.
        if (host_exiting() || !host::interpreter_alive()) {
            done(Outcome::fail_with(std::runtime_error("the host interpreter is shutting down")));
            return {};
        }
        bool coro;
        {
            // The GIL is needed just to inspect the callback and is given back at the end of this
            // block, so this scope does not hold it through call_host or the hand-over to a
            // thread.
            py::gil_scoped_acquire gil;
            coro = host::is_coroutine_function(from_value(callback));
        }
        // A coroutine function has to run on the loop that was passed in, and call_host returns
        // the function that cancels it. The plain path below returns an empty CancelFn instead.
        if (coro) return host::call_host(callback, {request_id, result, error}, loop, std::move(done), 1);
        // A plain callback runs on a thread of its own while the processor waits.
        result_io_threads().post([callback, request_id, result, error, done] {
            // Tested again because the job may have waited between post and this point, and the
            // interpreter may have begun to shut down in the meantime.
            if (host_exiting() || !host::interpreter_alive()) {
                done(Outcome::fail_with(std::runtime_error("the host interpreter is shutting down")));
                return;
            }
            // Declared outside the GIL block so that the outcome outlives it: the callback runs
            // under the GIL, while done runs after the GIL has been released.
            Outcome o;
            {
                py::gil_scoped_acquire gil;
                host::name_native_thread();
                o = call_now(from_value(callback), py::make_tuple(from_value(request_id), from_value(result),
                                                                  from_value(error)),
                             py::dict());
                if (o.ok()) o.value = Value();  // the callback's answer is not kept
            }
            // A failed outcome keeps its error here, since only a successful one had its value
            // emptied. Running done without the GIL keeps the queue's follow-up work from blocking
            // Python threads or waiting on them while it holds the GIL.
            done(std::move(o));
        });
        // An empty CancelFn means there is nothing to cancel: once posted, a plain callback runs
        // to its end. Code that receives a CancelFn must test it before calling, as get_pending
        // and register_websocket do.
        return {};
    }

    CancelFn send_json(const Value& connection, const HostRef& loop, const Value& message, Done done) override {
        if (host_exiting() || !host::interpreter_alive()) {
            done(Outcome::fail_with(std::runtime_error("the host interpreter is shutting down")));
            return {};
        }
        Value method;
        {
            py::gil_scoped_acquire gil;
            try {
                // Looks up the bound method first, under the GIL. A connection without send_json
                // fails at this point, and that failure goes through done rather than being thrown
                // at the broadcaster.
                method = Value(wrap(from_value(connection).attr("send_json")));
            } catch (py::error_already_set& e) {
                Outcome o = Outcome::fail(host::host_error(host::error_value(e)));
                // The error has already been copied into o, so the GIL can be let go while done
                // runs. It is taken back when nogil is destroyed, before the outer gil object
                // gives it up for good.
                py::gil_scoped_release nogil;
                done(std::move(o));
                return {};
            }
        }
        return host::call_host(method, {message}, loop, std::move(done), -1);
    }

    Value to_host(const ResultNotification& message) override {
        py::gil_scoped_acquire gil;
        return Value(wrap(host::to_dict(message)));
    }

    void stream_put(const Value& stream, const HostRef& loop, const ResultStreamItem& item) override {
        // With no loop there is no thread on which the stream may be touched, so the item is
        // dropped without an error. The same happens while the interpreter shuts down.
        if (host_exiting() || !host::interpreter_alive() || !loop) return;
        py::gil_scoped_acquire gil;
        auto port = host::loop_port(unwrap(loop));
        // asyncio.Queue is not thread-safe, so the put is posted to the loop instead of being made
        // on the calling thread. stream and item are captured by value because this method returns
        // before the posted step has to run.
        port->post([stream, item] {
            try {
                from_value(stream).attr("put_nowait")(host::to_dict(item));
            } catch (py::error_already_set& e) {
                // Nobody waits for this step, so there is no caller to raise to. The error goes to
                // Python's unraisable hook, and the loop carries on.
                e.discard_as_unraisable("Veskarim result stream");
            }
        });
    }

    std::string json_text(const WebhookPayload& payload) override {
        // The GIL covers both building the dict and encoding it. The result is a plain
        // std::string, so the caller can send it later without touching Python. Encoding errors
        // are not caught here and reach the caller.
        py::gil_scoped_acquire gil;
        return host::json_dumps(host::to_dict(payload));
    }
    std::string json_text(const StoredResult& record, int indent) override {
        py::gil_scoped_acquire gil;
        // Only the indent differs from the default options, so the stored record is laid out for
        // reading while its values are encoded by the default rules.
        pyjson::Options o;
        o.indent = indent;
        return host::json_dumps(host::to_dict(record), o);
    }
};

// ---- the queue ----------------------------------------------------------------------------------

struct PyResultQueue {
    // Coroutines copy this pointer instead of keeping the PyResultQueue, so the queue stays alive
    // until the last of them has finished, even if the host drops its own object first.
    std::shared_ptr<AsyncResultQueue> q;
};

// Reports the queue's host references to the garbage collector only while this object is the sole
// owner. A pending stop coroutine, for example, holds a copy of q and lifts the count to at least
// 2; reporting then could make the collector take objects still in use for garbage. A null q has
// count 0 and is not dereferenced.
void traverse_queue(PyResultQueue& s, host::GcVisit& visit) {
    if (s.q.use_count() == 1) s.q->visit_host_refs([&](const Value& v) { visit(v); });
}
// Uses the same test as traverse_queue. Without it, breaking a cycle could strip the callbacks and
// connections from a queue that a coroutine or a pool still works with.
void clear_queue(PyResultQueue& s) {
    if (s.q.use_count() == 1) s.q->clear_host_refs();
}

std::string required_text(py::handle v, const char* name) {
    // The answer is dereferenced unchecked, so this relies on text_arg throwing, rather than
    // coming back empty, when called with these two flags.
    return host::utf8(*host::text_arg(v, name, false, false));
}
std::optional<std::string> optional_text(py::handle v, const char* name) {
    auto t = host::text_arg(v, name);
    // An absent text stays std::nullopt, which lets submit leave the field at its default and
    // start pass on that no value was given.
    if (!t) return std::nullopt;
    return host::utf8(*t);
}
void need_mapping(py::handle v, const char* name) {
    // Imported on the first call and then kept. The object is deliberately not destroyed: a static
    // py::object would drop its reference at process exit, when the interpreter may already be
    // gone.
    static py::object* mapping = new py::object(py::module_::import("collections.abc").attr("Mapping"));
    if (!py::isinstance(v, *mapping)) throw host::must_be(name, "a mapping", v);
}

// A coroutine whose work is a synchronous step of the queue.
py::object now_coroutine(std::function<Value()> fn, const char* name) {
    // fn does not run when the method is called but when the coroutine is driven. Callers
    // therefore check their arguments beforehand, so a wrong type raises at the call, while an
    // error from fn itself shows up on await.
    return host::make_coroutine(
        [fn = std::move(fn)](const HostRef&, Done done) -> CancelFn {
            // If fn throws, done is not reached and the exception leaves the start step instead,
            // so the outcome is reported one way or the other and not twice.
            done(Outcome::of(fn()));
            return {};
        },
        name);
}

// The request handed to a host get_pending: a hand-off the host never saw
// (its wait was cancelled first) goes back to the front of the queue.
struct Hand {
    // Guards both fields below, since the hand-off and the cancellation can come from different
    // threads.
    std::mutex m;
    // Set once a request has been handed over. It stays set after the host has the request, so the
    // cancel function must not be called once the coroutine has finished, or the request would be
    // queued a second time.
    std::shared_ptr<AsyncRequest> item;
    // Tells a hand-off that arrives after the cancellation to return its request instead of
    // delivering it.
    bool seen_cancel = false;
};

using RequestList = host::Typed<"list[Veskarim.AsyncRequest]">;
// The list is new on each call, so changing it leaves the queue alone, but its items are the
// shared requests themselves rather than copies.
py::object request_list(const std::vector<std::shared_ptr<AsyncRequest>>& v) {
    py::list out;
    for (auto& r : v) out.append(py::cast(r));
    return out;
}

}  // namespace

// The coroutine methods follow one pattern. Arguments are checked and converted at the call; the
// lambda then captures the C++ queue, not the PyResultQueue reference, because the host object may
// be gone by the time the coroutine runs. The loop is known only at that point, so whatever
// depends on it waits until then.
VK_BIND(AsyncResultQueue) {
    py::class_<PyResultQueue> c(m, "AsyncResultQueue",
                                "Registry of asynchronous prediction requests with delivery of their results.",
                                host::gc_support<PyResultQueue>(&traverse_queue, &clear_queue));
    c.def(py::init([](IntArg max_size, IntArg cleanup_interval) {
              const auto size = host::int_like(max_size, "max_size");
              const auto interval = host::int_like(cleanup_interval, "cleanup_interval");
              // Each queue gets a HostPort of its own; the port has no fields, so nothing is
              // shared through it.
              return PyResultQueue{AsyncResultQueue::create(size, interval, std::make_shared<HostPort>())};
          }),
          py::arg("max_size") = 1000, py::arg("cleanup_interval") = 60);

    c.def("start", [](PyResultQueue& s, OptTextArg webhook_url, OptTextArg storage_path,
                      FlagArg enable_streaming) -> AwaitNone {
        auto url = optional_text(webhook_url, "webhook_url");
        auto path = optional_text(storage_path, "storage_path");
        const bool streaming = host::truth(enable_streaming);
        auto q = s.q;
        return host::make_coroutine(
            [q, url, path, streaming](const HostRef& loop, Done done) -> CancelFn {
                Value stream;
                // The asyncio.Queue is made only when start will use it: a running queue keeps the
                // stream it has, and a fresh one would be thrown away. Without streaming, an empty
                // Value is passed on.
                if (streaming && !q->running()) stream = Value(wrap(py::module_::import("asyncio").attr("Queue")()));
                q->start(url, path, std::move(stream), loop);
                done(Outcome::of(Value()));
                return {};
            },
            "AsyncResultQueue.start");
    }, py::arg("webhook_url") = py::none(), py::arg("storage_path") = py::none(),
       py::arg("enable_streaming") = false,
       "Coroutine: starts the result processor and the clean-up (a running queue is left as it is).");

    c.def("stop", [](PyResultQueue& s) -> AwaitNone {
        auto q = s.q;
        return host::make_coroutine(
            [q](const HostRef&, Done done) -> CancelFn {
                // done is handed to the queue, so the await ends when the queue reports that it
                // has stopped, not when the request to stop has been made.
                q->stop(std::move(done));
                return {};
            },
            "AsyncResultQueue.stop");
    }, "Coroutine: ends the result processor and the clean-up.");

    c.def("submit", [](PyResultQueue& s, py::object texts, OptTextArg api_key, OptTextArg client_ip,
                       CallbackArg callback, OptTextArg webhook_url) -> host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, str]"> {
        SubmitArgs a;
        // texts is converted at the call, with no check of its shape here, so a value that
        // to_value cannot convert raises before a coroutine exists.
        a.texts = to_value(texts);
        if (auto k = optional_text(api_key, "api_key")) a.api_key = Value(*k);
        if (auto ip = optional_text(client_ip, "client_ip")) a.client_ip = Value(*ip);
        if (auto u = optional_text(webhook_url, "webhook_url")) a.webhook_url = Value(*u);
        // None leaves a.callback as an empty Value, so the queue sees no callback at all rather
        // than a wrapped None.
        if (!callback.is_none()) a.callback = Value(wrap(callback));
        auto q = s.q;
        return host::make_coroutine(
            [q, a](const HostRef& loop, Done done) mutable -> CancelFn {
                // The loop that drives the coroutine is recorded with the request. It can differ
                // from the loop that was current when submit was called, so it cannot be filled in
                // earlier.
                a.origin = loop;
                // The arguments are moved out, which is why the lambda is mutable and good for a
                // single run. The returned CancelFn lets a submit that is waiting for room be
                // withdrawn.
                return q->submit(std::move(a), std::move(done));
            },
            "AsyncResultQueue.submit");
    }, py::arg("texts"), py::arg("api_key") = py::none(), py::arg("client_ip") = py::none(),
       py::arg("callback") = py::none(), py::arg("webhook_url") = py::none(),
       "Coroutine: registers and queues a request; returns its id (waits while the queue is full).");

    c.def("get_pending", [](PyResultQueue& s) -> host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, Veskarim.AsyncRequest]"> {
        auto q = s.q;
        return host::make_coroutine(
            [q](const HostRef&, Done done) -> CancelFn {
                // Shared by the delivery and the cancel function, which may race. If the request r
                // arrives first, item holds r and the cancel puts it back; if the cancel comes
                // first, seen_cancel is set, item is still null and the delivery puts r back.
                // Either way r returns to the queue once.
                auto hand = std::make_shared<Hand>();
                CancelFn withdraw = q->get_pending([hand, q, done](std::shared_ptr<AsyncRequest> r) {
                    {
                        std::lock_guard<std::mutex> g(hand->m);
                        if (hand->seen_cancel) {
                            q->put_back(r);
                            // Leaves without calling done, because the wait it would answer has
                            // already been cancelled.
                            return;
                        }
                        // Recorded before done is called, so a cancellation that falls between the
                        // hand-off and the host's resumption still finds the request.
                        hand->item = r;
                    }
                    Value v;
                    {
                        // The GIL is taken only after hand->m has been released. A cancel that
                        // runs with the GIL held has to wait for that mutex, and holding both here
                        // in the opposite order could deadlock.
                        py::gil_scoped_acquire gil;
                        v = Value(wrap(py::cast(r)));
                    }
                    done(Outcome::of(std::move(v)));
                });
                return [hand, q, withdraw] {
                    // Withdraws first, so that no new hand-off starts; the locked part below then
                    // deals with one that was already under way.
                    if (withdraw) withdraw();
                    std::shared_ptr<AsyncRequest> back;
                    {
                        std::lock_guard<std::mutex> g(hand->m);
                        hand->seen_cancel = true;
                        // Moving leaves item null, so a second call of this function would find
                        // nothing to put back.
                        back = std::move(hand->item);
                    }
                    // Done outside hand->m, so the mutex is not held while the queue does its own
                    // work.
                    if (back) q->put_back(back);
                };
            },
            "AsyncResultQueue.get_pending");
    }, "Coroutine: the next pending request, in submission order (for workers).");

    c.def("wait_for_result", [](PyResultQueue& s, TextArg request_id, IntArg timeout) -> host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]"> {
        const std::string id = required_text(request_id, "request_id");
        // The timeout is a whole number of seconds, turned into a double for the queue: the
        // default 30 becomes 30.0. Going through int_saturating rather than int_like allows for a
        // Python int too large for the C++ type.
        const double limit = static_cast<double>(host::int_saturating(timeout, "timeout"));
        auto q = s.q;
        return host::make_coroutine(
            [q, id, limit](const HostRef& loop, Done done) -> CancelFn {
                return q->wait_for_result(id, limit, host::host_executor(unwrap(loop)), std::move(done));
            },
            "AsyncResultQueue.wait_for_result");
    }, py::arg("request_id"), py::arg("timeout") = 30,
       "Coroutine: waits at most timeout seconds for the request's result; raises its failure.");

    c.def("complete", [](PyResultQueue& s, TextArg request_id, DictArg result) -> AwaitNone {
        const std::string id = required_text(request_id, "request_id");
        // Accepts dict and its subclasses but no other mapping, unlike _store_result and
        // _send_webhook, which take anything that is a Mapping.
        if (!PyDict_Check(result.ptr())) throw host::must_be("result", "dict", result);
        Value v = to_value(result);
        auto q = s.q;
        // mutable because the result is moved into complete, so this step can run only once.
        return now_coroutine([q, id, v]() mutable {
            q->complete(id, std::move(v));
            return Value();
        }, "AsyncResultQueue.complete");
    }, py::arg("request_id"), py::arg("result"), "Coroutine: records a request's result.");

    c.def("_mark_failed", [](PyResultQueue& s, TextArg request_id, TextArg error) -> AwaitNone {
        const std::string id = required_text(request_id, "request_id");
        const std::string text = required_text(error, "error");
        auto q = s.q;
        return now_coroutine([q, id, text] {
            q->mark_failed(id, text);
            return Value();
        }, "AsyncResultQueue._mark_failed");
    }, py::arg("request_id"), py::arg("error"));

    c.def("_result_processor", [](PyResultQueue& s) -> AwaitNone {
        auto q = s.q;
        return host::make_coroutine(
            [q](const HostRef&, Done done) -> CancelFn {
                // With no processor running there is nothing to wait for, so the coroutine writes
                // both log lines and ends at once instead of starting a second processor.
                if (!q->running()) {
                    io::log_info("[=] Result processor started");
                    io::log_info("[=] Result processor stopped");
                    done(Outcome::of(Value()));
                    return {};
                }
                q->when_stopped(std::move(done));  // the running processor is the queue's own
                return {};
            },
            "AsyncResultQueue._result_processor");
    });
    c.def("_cleanup_loop", [](PyResultQueue& s) -> AwaitNone {
        auto q = s.q;
        return host::make_coroutine(
            [q](const HostRef&, Done done) -> CancelFn {
                // Starts no loop of its own; it just completes when the queue reports its stop.
                // There is no running check here, so when_stopped alone decides what happens on an
                // idle queue.
                q->when_stopped(std::move(done));
                return {};
            },
            "AsyncResultQueue._cleanup_loop");
    });
    c.def("_cleanup_request", [](PyResultQueue& s, TextArg request_id) -> AwaitNone {
        const std::string id = required_text(request_id, "request_id");
        auto q = s.q;
        return now_coroutine([q, id] {
            q->cleanup_request(id);
            return Value();
        }, "AsyncResultQueue._cleanup_request");
    }, py::arg("request_id"));

    c.def("_send_webhook", [](PyResultQueue& s, TextArg url, MappingArg data) -> AwaitNone {
        const std::string u = required_text(url, "url");
        need_mapping(data, "data");
        auto q = s.q;
        // Keeps a reference to the mapping and encodes it when the coroutine runs, so changes made
        // between the call and the await end up in the body.
        HostRef body_obj = wrap(data);
        return host::make_coroutine(
            [q, u, body_obj](const HostRef&, Done done) -> CancelFn {
                std::string body;
                try {
                    body = host::json_dumps(unwrap(body_obj));
                } catch (const HostInterrupt&) {
                    // An interrupt of the host must get through. This handler stands before the
                    // general one, which would otherwise log it as a webhook error if it derives
                    // from std::exception.
                    throw;
                } catch (const std::exception&) {
                    io::log_error("[=] Webhook error: " + error_text(std::current_exception()));
                    // Data that cannot be encoded is logged and the coroutine still returns None,
                    // so an await of _send_webhook does not raise for it. Nothing is sent in that
                    // case.
                    done(Outcome::of(Value()));
                    return {};
                }
                return q->send_webhook_text(u, std::move(body), std::move(done));
            },
            "AsyncResultQueue._send_webhook");
    }, py::arg("url"), py::arg("data"));

    c.def("register_websocket", [](PyResultQueue& s, py::object websocket) -> AwaitNone {
        auto q = s.q;
        HostRef ws = wrap(websocket);
        return host::make_coroutine(
            [q, ws](const HostRef& loop, Done done) -> CancelFn {
                // Registered before the wait for closing begins, so the connection can receive
                // broadcasts from the start. The token, not the connection object, names this
                // registration when it is removed.
                const std::uint64_t token = q->add_websocket(Value(ws), loop);
                Value method;
                try {
                    method = Value(wrap(unwrap(ws).attr("wait_closed")));
                } catch (...) {
                    // An object without wait_closed would otherwise stay registered with nothing
                    // left to remove it. The error is thrown on, so the await raises it.
                    q->remove_websocket(token);
                    throw;
                }
                // The coroutine lasts as long as the connection's wait_closed. However that ends,
                // the registration goes first and done follows; a normal end returns None and a
                // failure is passed on.
                CancelFn c = host::call_host(method, {}, loop, [q, token, done](Outcome o) {
                    q->remove_websocket(token);
                    if (o.ok()) o.value = Value();
                    done(std::move(o));
                }, -1);
                return [q, token, c] {
                    // Removed at once, so that no broadcast goes to the connection while
                    // wait_closed is being cancelled. The completion above may remove the same
                    // token again, so remove_websocket has to accept one that is already gone.
                    q->remove_websocket(token);
                    if (c) c();
                };
            },
            "AsyncResultQueue.register_websocket");
    }, py::arg("websocket"), "Coroutine: broadcasts results to the connection until it closes.");

    c.def("_broadcast_websocket", [](PyResultQueue& s, MappingArg message) -> AwaitNone {
        need_mapping(message, "message");
        auto q = s.q;
        Value msg = Value(wrap(message));
        return host::make_coroutine(
            [q, msg](const HostRef&, Done done) -> CancelFn { return q->broadcast(msg, std::move(done)); },
            "AsyncResultQueue._broadcast_websocket");
    }, py::arg("message"));

    c.def("_store_result", [](PyResultQueue& s, TextArg request_id, OptMappingArg result,
                              std::shared_ptr<AsyncRequest> request) -> AwaitNone {
        // Called only for its check; the id itself is passed on below as a Value.
        required_text(request_id, "request_id");
        if (!result.is_none()) need_mapping(result, "result");
        // pybind11 turns None into a null shared_ptr instead of refusing it, so the null case is
        // caught here before the queue could dereference it.
        if (!request) throw TypeError("request must be AsyncRequest, not NoneType");
        auto q = s.q;
        Value id = to_value(request_id), res = to_value(result);
        return host::make_coroutine(
            [q, id, res, request](const HostRef&, Done done) -> CancelFn {
                q->store_result(id, res, request, std::move(done));
                return {};
            },
            "AsyncResultQueue._store_result");
    }, py::arg("request_id"), py::arg("result"), py::arg("request"));

    c.def("get_result_stream", [](PyResultQueue& s) -> host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, asyncio.Queue[dict[str, typing.Any]]]"> {
        auto q = s.q;
        return host::make_coroutine(
            [q](const HostRef& loop, Done done) -> CancelFn {
                // Passes a factory rather than a ready object, so an asyncio.Queue is made only if
                // the queue has no stream yet. The loop goes along because items are later put on
                // the stream through it.
                Value v = q->stream([] { return Value(wrap(py::module_::import("asyncio").attr("Queue")())); }, loop);
                done(Outcome::of(std::move(v)));
                return {};
            },
            "AsyncResultQueue.get_result_stream");
    }, "Coroutine: the result stream (an asyncio.Queue of finished requests), created on first use.");

    c.def("_update_metrics", [](PyResultQueue&, host::Typed<"Veskarim.AsyncRequest">) {}, py::arg("request"));
    c.def("get_status", [](PyResultQueue& s, TextArg request_id) -> std::optional<RequestStatus> {
        return s.q->get_status(required_text(request_id, "request_id"));
    }, py::arg("request_id"), "The request's status, or None for an unknown id.");
    c.def("get_result", [](PyResultQueue& s, TextArg request_id) -> std::optional<host::Typed<"dict[str, typing.Any]">> {
        auto r = s.q->get_result(required_text(request_id, "request_id"));
        if (!r) return std::nullopt;
        py::object v = from_value(*r);
        // The stored result is a general Value, so the dict promised by the signature is checked
        // on the way out, and anything else raises TypeError.
        if (!PyDict_Check(v.ptr())) throw TypeError("expected dict, got " + host::type_name(v));
        return host::Typed<"dict[str, typing.Any]">(v);
    }, py::arg("request_id"), "The result of a completed request, else None.");
    c.def("get_metrics", [](PyResultQueue& s) -> host::Typed<"dict[str, int | float]"> { return host::to_dict(s.q->get_metrics()); },
          "Counters, backlog and requests per status as a dict.");

    c.def_property_readonly("_requests", [](PyResultQueue& s) -> host::Typed<"dict[str, Veskarim.AsyncRequest]"> {
        py::dict d;
        // Builds a new dict from the queue's own list: adding or removing entries does not touch
        // the registry, but the values are the live requests.
        for (auto& r : s.q->requests()) d[from_value(r->get(&AsyncRequest::request_id))] = py::cast(r);
        return d;
    });
    c.def_property_readonly("_pending_queue", [](PyResultQueue& s) -> RequestList { return request_list(s.q->pending_requests()); });
    c.def_property_readonly("_completion_queue",
                            [](PyResultQueue& s) -> RequestList { return request_list(s.q->completion_requests()); });
    c.def_property_readonly("_result_futures", [](PyResultQueue& s) -> host::Typed<"dict[str, str]"> {
        py::dict d;
        // The values are state texts, not asyncio futures, so the host can look at the waits but
        // cannot await them through this dict.
        for (auto& [id, state] : s.q->futures()) d[py::str(id)] = py::str(state);
        return d;
    });
    c.def_property_readonly("_cleanup_interval", [](PyResultQueue& s) { return s.q->cleanup_interval(); });
    c.def_property_readonly("_running", [](PyResultQueue& s) { return s.q->running(); });
    c.def_property_readonly("_webhook_url", [](PyResultQueue& s) { return s.q->webhook_url(); });
    c.def_property_readonly("_storage_enabled", [](PyResultQueue& s) { return s.q->storage_enabled(); });
    c.def_property_readonly("_storage_path", [](PyResultQueue& s) { return s.q->storage_path(); });
    c.def_property_readonly("_websocket_clients", [](PyResultQueue& s) -> host::Typed<"list[typing.Any]"> {
        py::list out;
        for (auto& v : s.q->websockets()) out.append(from_value(v));
        return out;
    });
    c.def_property_readonly("_streaming_queue", [](PyResultQueue& s) -> host::Typed<"asyncio.Queue[dict[str, typing.Any]] | None"> { return from_value(s.q->stream_value()); });
    c.def_property_readonly("_metrics", [](PyResultQueue& s) -> host::Typed<"dict[str, int | float]"> { return host::to_dict(s.q->counters()); });
}

// ---- the pool ----------------------------------------------------------------------------------

namespace {

struct PyWorkerPool {
    // The C++ pool, copied into coroutines in the same way as the queue pointer in PyResultQueue.
    std::shared_ptr<WorkerPool> pool;
    // The host's own queue object, kept next to the pool so that result_queue returns the very
    // object that was passed in and the collector can see the link.
    py::object queue;
};

void traverse_pool(PyWorkerPool& s, host::GcVisit& visit) { visit(s.queue); }
void clear_pool(PyWorkerPool& s) {
    // The field is set to None before the old reference is dropped at the end of the function.
    // Dropping it can run Python code that comes back to this pool, and that code must find a
    // valid object in the field.
    py::object gone = std::move(s.queue);
    s.queue = py::none();
}

// The prediction function as the workers call it: on a pool thread, with the
// GIL, the request's fields by keyword; anything but a dict is refused as the
// completion would refuse it.
WorkerPool::PredictFn predict_fn(py::handle fn) {
    // Takes a reference of its own, so the function lives as long as any copy of the returned
    // PredictFn, however long the workers run.
    HostRef ref = wrap(py::reinterpret_borrow<py::object>(fn));
    return [ref](const std::shared_ptr<AsyncRequest>& r) -> Value {
        Value texts, api_key, client_ip;
        {
            // The three fields are copied together under the request's lock, and the lock is
            // released before the GIL is taken. Waiting for the GIL with the lock held could
            // deadlock with a Python thread that reads the same request.
            std::lock_guard<std::mutex> g(r->lock.m);
            texts = r->texts;
            api_key = r->api_key;
            client_ip = r->client_ip;
        }
        if (host_exiting() || !host::interpreter_alive())
            throw std::runtime_error("the host interpreter is shutting down");
        py::gil_scoped_acquire gil;
        host::name_native_thread();
        try {
            py::dict kw;
            // These names are part of the contract: the prediction function must accept texts,
            // api_key and client_ip as keywords, or the call fails with a TypeError for that
            // request.
            kw["texts"] = from_value(texts);
            kw["api_key"] = from_value(api_key);
            kw["client_ip"] = from_value(client_ip);
            py::object out = unwrap(ref)(**kw);
            if (!PyDict_Check(out.ptr())) {
                // A coroutine function's answer never runs: close it instead of leaving it unawaited.
                if (PyCoro_CheckExact(out.ptr())) out.attr("close")();
                throw host::must_be("result", "dict", out);
            }
            return to_value(out);
        } catch (py::error_already_set& e) {
            // Turns the Python error into a C++ one for the pool while the GIL is still held. It
            // has to throw, since the lambda has no value to return after it.
            host::rethrow_host_error(e);
        }
    };
}

}  // namespace

VK_BIND(WorkerPool) {
    py::class_<PyWorkerPool> c(m, "WorkerPool", "Workers that run a blocking prediction function for queued requests.",
                               host::gc_support<PyWorkerPool>(&traverse_pool, &clear_pool));
    c.def(py::init([](host::Typed<"Veskarim.AsyncResultQueue"> result_queue, IntArg num_workers, IntArg max_consecutive_errors) {
              // The Typed argument only shapes the signature, so the class is tested here, before
              // the cast below relies on it.
              if (!py::isinstance<PyResultQueue>(result_queue))
                  throw host::must_be("result_queue", "AsyncResultQueue", result_queue);
              const auto n = host::int_like(num_workers, "num_workers");
              const auto e = host::int_like(max_consecutive_errors, "max_consecutive_errors");
              // The pool works on the same C++ queue as the host object, so requests submitted
              // through one are served by the other.
              auto q = result_queue.cast<PyResultQueue&>().q;
              return PyWorkerPool{WorkerPool::create(q, n, e), result_queue};
          }),
          py::arg("result_queue"), py::arg("num_workers") = 4, py::arg("max_consecutive_errors") = 10);

    c.def("start", [](PyWorkerPool& s, PredictArg predict_func) -> AwaitNone {
        auto pool = s.pool;
        auto fn = predict_fn(predict_func);
        // Runs the start as one synchronous step when awaited; calling the method alone starts no
        // worker.
        return now_coroutine([pool, fn] {
            pool->start(fn);
            return Value();
        }, "WorkerPool.start");
    }, py::arg("predict_func"), "Coroutine: starts the workers and the queue.");
    c.def("stop", [](PyWorkerPool& s) -> AwaitNone {
        auto pool = s.pool;
        return host::make_coroutine(
            [pool](const HostRef&, Done done) -> CancelFn {
                pool->stop(std::move(done));
                return {};
            },
            "WorkerPool.stop");
    }, "Coroutine: stops the queue and cancels every worker.");
    c.def("_worker", [](PyWorkerPool& s, PredictArg predict_func, IntArg worker_idx) -> AwaitNone {
        const auto idx = host::int_like(worker_idx, "worker_idx");
        auto pool = s.pool;
        auto fn = predict_fn(predict_func);
        // Runs a single worker as a coroutine, outside the start step. The CancelFn from
        // run_worker is passed on, so cancelling the coroutine reaches that worker.
        return host::make_coroutine(
            [pool, fn, idx](const HostRef&, Done done) -> CancelFn { return pool->run_worker(fn, idx, std::move(done)); },
            "WorkerPool._worker");
    }, py::arg("predict_func"), py::arg("worker_idx"));
    c.def("get_health", [](PyWorkerPool& s) -> host::Typed<"dict[str, typing.Any]"> { return host::to_dict(s.pool->health()); },
          "Workers alive and dead, their error counts and idle seconds.");

    c.def_property_readonly("result_queue", [](PyWorkerPool& s) -> host::Typed<"Veskarim.AsyncResultQueue"> { return s.queue; });
    c.def_property_readonly("num_workers", [](PyWorkerPool& s) { return s.pool->num_workers(); });
    c.def_property_readonly("max_consecutive_errors", [](PyWorkerPool& s) { return s.pool->max_consecutive_errors(); });
    c.def_property_readonly("_running", [](PyWorkerPool& s) { return s.pool->running(); });
    c.def_property_readonly("_worker_error_counts", [](PyWorkerPool& s) { return s.pool->error_counts(); });
    c.def_property_readonly("_worker_last_active", [](PyWorkerPool& s) { return s.pool->last_active(); });
}

VK_BIND_SUPPORT(_testing_result_queue) {
    // Expects the _testing submodule to exist on m already, so it has to be created before this
    // binding runs.
    py::module_ t = m.attr("_testing");
    t.def("result_queue_time_scale", [](py::object scale) {
        // Read before the change, so a test can put the old factor back afterwards. With None
        // nothing is set and the call is a plain read. No queue is named, so the factor is shared
        // rather than set per queue.
        const double old = result_queue_time_scale();
        if (!scale.is_none()) set_result_queue_time_scale(host::float_like(scale, "scale"));
        return old;
    }, py::arg("scale") = py::none(),
       "Scales the result queue's fixed times (age limit, retention, limits, back-off); returns the old factor.");
    using QueueArg = host::Typed<"typing.Any">;  // an AsyncResultQueue
    using PoolArg = host::Typed<"typing.Any">;  // a WorkerPool
    t.def("result_queue_sweep", [](QueueArg q) {
        auto& s = q.cast<PyResultQueue&>();
        // The GIL is released for the sweep, so that other threads which need it can go on while
        // the sweep works or waits for them. The argument q keeps the queue's host object alive
        // meanwhile.
        host::nogil([&] { s.q->sweep_now(); });
    },
          "Runs one expiry sweep of the queue now.");
    t.def("worker_pool_fail_steps", [](PoolArg p, int count, std::string text, std::int64_t worker) {
        p.cast<PyWorkerPool&>().pool->inject_step_errors(count, std::move(text), worker);
    }, py::arg("pool"), py::arg("count"), py::arg("text"), py::arg("worker") = -1,
       "The next worker steps of the pool (of one worker, or any) fail with text.");
    t.def("worker_pool_busy_threads", [](PoolArg p) { return p.cast<PyWorkerPool&>().pool->busy_threads(); },
          "Prediction threads of the pool running now.");
}
