// Host classes of the message queues: AsyncMessageQueue (coroutine methods on
// top of the C++ queue and the coroutine bridge) and ThreadedMessageQueue.
#include "core/host/kit.hpp"

#include "core/console.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/gc.hpp"
#include "core/host/typed.hpp"
#include "service/bind_service.hpp"
#include "service/message_queue.hpp"
#include "service/threaded_message_queue.hpp"

namespace py = pybind11;
using namespace vk;
using host::from_value;
using host::to_value;
using host::unwrap;
using host::wrap;

namespace {

// What the coroutine methods return: a real coroutine for asyncio.
using Awaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]">;

// The C++ queue does the work; handlers keeps the host objects as they were registered. Coroutine
// bodies copy q rather than refer to this struct, so a pending await keeps the queue alive after
// the host object is gone.
struct PyAsyncQueue {
    std::shared_ptr<AsyncMessageQueue> q;
    py::dict handlers;
};

struct PyThreadedQueue {
    std::shared_ptr<ThreadedMessageQueue> q;
    py::dict handlers;
};

// The cycle collector sees the handlers (so `self.q.register_handler("x",
// self.handle)` can be collected): the table the host reads, and the references
// the C++ queue keeps while no C++ work (a running worker, a publication in
// flight) shares the queue.
template <class Q> void traverse_queue(Q& s, host::GcVisit& visit) {
    visit(s.handlers);
    // A second owner means a reference the collector can't see, so the queue's handlers may still
    // be in use from outside; reporting them then could make live objects look like garbage.
    if (s.q.use_count() == 1) s.q->visit_host_refs([&](const HostRef& r) { visit(r); });
}
template <class Q> void clear_queue(Q& s) {
    // Dropping a handler can run host code that reads this table again. The old dict is therefore
    // moved aside and released at the end of the function, when s already holds a valid empty one.
    py::dict gone = std::move(s.handlers);
    s.handlers = py::dict();
    if (s.q.use_count() == 1) s.q->clear_handlers();
}

// Exact check: a subclass of str is refused too. The returned text is the key in the C++ handler
// map, where dispatch looks up the text of the message's type.
std::string text_type_or_raise(py::handle message_type) {
    if (!PyUnicode_CheckExact(message_type.ptr())) throw host::must_be("message_type", "str", message_type);
    return message_type.cast<std::string>();
}

// A host callable as a queue handler: coroutine functions run on the publisher's
// loop, plain ones are called on the queue's loop thread with the GIL.
MessageHandler host_handler(py::handle fn) {
    MessageHandler h;
    // Decided once, at registration. The same flag sets host_plain, by which pump() serves a run
    // of plain handlers under one GIL hold.
    bool coro = host::is_coroutine_function(fn);
    h.host_plain = !coro;
    HostRef ref = wrap(py::reinterpret_borrow<py::object>(fn));
    h.host = ref;  // the one strong reference: the run below keeps a weak one
    // A strong capture here would be a second reference that visit_host_refs() does not report,
    // and the collector could then not free a cycle through the handler.
    h.run = [weak = std::weak_ptr<HostObject>(ref), coro](const std::shared_ptr<Message>& msg, const HostRef& origin,
                                                          const HostRef& host_msg, Done done) -> CancelFn {
        HostRef ref = weak.lock();
        // Tested before the GIL is asked for, because a thread may not acquire it once the
        // interpreter is shutting down. The failure is passed to done() instead of thrown, so the
        // message takes the ordinary failure path in complete().
        if (!ref || host_exiting() || !host::interpreter_alive()) {
            done(Outcome::fail_with(std::runtime_error(ref ? "the host interpreter is shutting down"
                                                           : "the handler was released")));
            return {};
        }
        if (!coro) {
            // A plain function answers at once: call it right here. The worker's
            // done() for an answer given during dispatch only records it.
            Outcome o;
            {
                py::gil_scoped_acquire gil;
                host::name_native_thread();
                try {
                    // A message published from the host arrives as the very object given to
                    // publish(), so its identity survives; one published without a host object is
                    // cast here.
                    py::object m = host_msg ? unwrap(host_msg) : py::cast(msg);
                    o = Outcome::of(to_value(unwrap(ref)(m)));
                } catch (py::error_already_set& e) {
                    o = Outcome::fail(host::host_error(host::error_value(e)));
                }
            }
            done(std::move(o));
            return {};
        }
        Value m;
        if (host_msg) {
            m = Value(host_msg);
        } else {
            py::gil_scoped_acquire gil;
            m = Value(wrap(py::cast(msg)));
        }
        // The cancel function returned here ends up in cur_cancel_, which the time limit of stop()
        // calls to end a handler that is still running.
        return host::call_host(Value(ref), {m}, origin, std::move(done), 1);
    };
    return h;
}

// A Message given as a host object (kept, so that handlers get that very
// object); anything else is refused as the typed argument would be.
using MessageArg = host::Typed<"Veskarim.Message">;
std::shared_ptr<Message> message_of(py::handle o) {
    if (!py::isinstance<Message>(o)) throw host::must_be("message", "a Message", o);
    return o.cast<std::shared_ptr<Message>>();
}

// pybind11 lets None through for a shared_ptr argument: refuse it here.
const std::shared_ptr<Message>& need(const std::shared_ptr<Message>& m) {
    if (!m) throw TypeError("message must be a Message, not NoneType");
    return m;
}

// A coroutine that runs a synchronous step of the queue when awaited (on the
// awaiting loop, which becomes the queue's home when it has no live one).
py::object now_coroutine(std::shared_ptr<AsyncMessageQueue> q, std::function<void()> fn, const char* name) {
    return host::make_coroutine(
        [q, fn = std::move(fn)](const HostRef& loop, Done done) -> CancelFn {
            // Has to come before fn: a start() that finds no executor would make a loop thread of
            // its own, and the queue would then be served there instead of on the awaiting loop.
            q->adopt_executor(host::host_executor(unwrap(loop)));
            fn();
            done(Outcome::of(Value()));
            return {};
        },
        name);
}

}  // namespace

// The caller must hold the GIL, as the handle is inspected and the dict written. Registering a
// type a second time replaces the handler in the queue and its entry in the table alike.
bool vk::service::register_native_handler(py::handle queue, const std::string& message_type, MessageHandler handler,
                                          py::handle shown) {
    if (!py::isinstance<PyAsyncQueue>(queue)) return false;
    auto& s = queue.cast<PyAsyncQueue&>();
    s.q->register_handler(message_type, std::move(handler));
    s.handlers[py::str(message_type)] = shown;
    return true;
}

// The coroutine methods share a pattern: arguments are checked and s.q is copied at the call,
// while the body runs when the coroutine is awaited and gets the awaiting loop. A coroutine that
// is created but not awaited therefore leaves the queue untouched. The bodies answer through
// done(), and the CancelFn they return, where it is not empty, withdraws the work.
VK_BIND(AsyncMessageQueue) {
    py::class_<PyAsyncQueue> c(m, "AsyncMessageQueue",
                               "Priority message queue for asyncio code: handlers per message type, retries, dead letters.",
                               host::gc_support<PyAsyncQueue>(&traverse_queue<PyAsyncQueue>, &clear_queue<PyAsyncQueue>));
    // A max_size of zero or less means no bound, and a dead_letter_queue_size of 0 keeps no dead
    // letters; a negative one makes create() throw ValueError.
    c.def(py::init([](std::int64_t max_size, std::int64_t dead_letter_queue_size, double latency_smoothing) {
              return PyAsyncQueue{AsyncMessageQueue::create(max_size, dead_letter_queue_size, latency_smoothing), py::dict()};
          }),
          py::arg("max_size") = 1000, py::arg("dead_letter_queue_size") = 100, py::arg("latency_smoothing") = 0.2);

    c.def("register_handler", [](PyAsyncQueue& s, py::object message_type, py::object handler) {
        std::string type = text_type_or_raise(message_type);
        s.q->register_handler(type, host_handler(handler));
        s.handlers[message_type] = handler;
    }, py::arg("message_type"), py::arg("handler"), "Sets the handler (plain or coroutine function) for one message type.");

    c.def("publish", [](PyAsyncQueue& s, MessageArg message_obj) -> Awaitable {
        std::shared_ptr<Message> message = message_of(message_obj);
        auto q = s.q;
        HostRef self = wrap(message_obj);  // handed to the handler as it is
        return host::make_coroutine(
            [q, message, self](const HostRef& loop, Done done) {
                ExecutorRef here = host::host_executor(unwrap(loop));
                // adopt_executor() keeps an earlier home loop that is still live, which is why
                // `here` is passed on as well: with the queue at home on loop A and this call
                // awaited on loop B, the time limit and the posted pump run on B.
                q->adopt_executor(here);
                return q->publish(message, std::move(done), loop, here, self);
            },
            "AsyncMessageQueue.publish");
    }, py::arg("message"), "Coroutine: queues the message and returns its handler's answer (within the message's timeout).");

    c.def("publish_async", [](PyAsyncQueue& s, MessageArg message_obj, py::object callback) -> Awaitable {
        std::shared_ptr<Message> message = message_of(message_obj);
        auto q = s.q;
        HostRef cb = callback.is_none() ? HostRef() : wrap(callback);
        HostRef self = wrap(message_obj);  // handed to the handler as it is
        return host::make_coroutine(
            [q, message, cb, self](const HostRef& loop, Done done) {
                ExecutorRef here = host::host_executor(unwrap(loop));
                q->adopt_executor(here);
                q->start();
                // Set when awaited and before the message is queued, since the worker may finish
                // it as soon as it is in. It replaces a callback the message already had, also
                // when none was given.
                message->callback = cb ? Value(cb) : Value();
                return q->publish_async(message, std::move(done), loop, {}, here, self);
            },
            "AsyncMessageQueue.publish_async");
    }, py::arg("message"), py::arg("callback") = py::none(),
       "Coroutine: queues the message and returns whether it was queued; the answer goes to the callback.");

    c.def("_ensure_started", [](PyAsyncQueue& s) {
        auto q = s.q;
        return now_coroutine(q, [q] { q->start(); }, "AsyncMessageQueue._ensure_started");
    });
    // The worker is event-driven: it runs whenever messages are queued, on the
    // loop that publishes them. Awaiting _worker wakes it on the current loop.
    c.def("_worker", [](PyAsyncQueue& s) {
        auto q = s.q;
        return now_coroutine(q, [q] { q->start(); }, "AsyncMessageQueue._worker");
    });
    c.def("start", [](PyAsyncQueue& s) -> Awaitable {
        auto q = s.q;
        return now_coroutine(q, [q] {
            // Caught inside the step, so now_coroutine() still reaches its done() and the await
            // completes normally instead of raising.
            try {
                q->start();
            } catch (const std::exception& e) {
                io::print(std::string("[!] Workers failed to start: ") + e.what());
            }
        }, "AsyncMessageQueue.start");
    }, "Coroutine: starts serving queued messages on the running event loop.");
    c.def("stop", [](PyAsyncQueue& s, double timeout) -> Awaitable {
        auto q = s.q;
        return host::make_coroutine(
            [q, timeout](const HostRef&, Done done) -> CancelFn {
                // done() is called by finish_stop(), after the waiting publishers have been
                // released. The loop argument is unused because stop() works on the queue's own
                // executor, and the empty result means that cancelling the await does not call the
                // stop off.
                q->stop(timeout, std::move(done));
                return {};
            },
            "AsyncMessageQueue.stop");
    }, py::arg("timeout") = 5.0, "Coroutine: stops serving, waiting up to timeout seconds for the message in hand.");

    c.def("get_stats", [](PyAsyncQueue& s) { return host::to_dict(s.q->get_stats()); },
          "Counters, latency and sizes of the queue as a dict.");
    c.def("get_dead_letter_queue", [](PyAsyncQueue& s) -> host::Typed<"list[dict[str, typing.Any]]"> {
        py::list out;
        for (auto& e : s.q->dead_letters()) out.append(host::to_dict(e));
        return out;
    }, "The messages given up on, each with its error and time, oldest first.");
    c.def("_update_stats", [](PyAsyncQueue& s, py::object latency, py::object success) {
        // PyLong_Check also accepts bool, so True counts as a latency of 1.0.
        if (!PyFloat_Check(latency.ptr()) && !PyLong_Check(latency.ptr()))
            throw host::must_be("latency", "a real number", latency);
        s.q->update_stats(latency.cast<double>(), PyObject_IsTrue(success.ptr()) == 1);
    }, py::arg("latency"), py::arg("success"));
    c.def("_dead_letter_message", [](PyAsyncQueue& s, std::shared_ptr<Message> message, py::object error) {
        need(message);
        if (!PyObject_IsInstance(error.ptr(), PyExc_Exception)) throw host::must_be("error", "an exception", error);
        std::string text = py::str(error);
        host::nogil([&] { s.q->dead_letter_message(message, text); });
    }, py::arg("message"), py::arg("error"));
    c.def("_handle_orphaned_message", [](PyAsyncQueue& s, std::shared_ptr<Message> message) {
        need(message);
        host::nogil([&] { s.q->handle_orphaned_message(message); });
    }, py::arg("message"));

    c.def_property("alpha", [](PyAsyncQueue& s) { return s.q->alpha(); },
                   [](PyAsyncQueue& s, double a) { s.q->set_alpha(a); });
    c.def_property_readonly("_running", [](PyAsyncQueue& s) { return s.q->running(); });
    c.def_property_readonly("_counter", [](PyAsyncQueue& s) { return s.q->counter(); });
    c.def_property_readonly("_stats", [](PyAsyncQueue& s) { return host::to_dict(s.q->counters()); });
    // Copying a py::dict adds a reference to the same dict, so the host sees the live table.
    // Editing it does not reach the C++ map that dispatch reads; register_handler() does.
    c.def_property_readonly("handlers", [](PyAsyncQueue& s) { return py::dict(s.handlers); });
    c.def_property_readonly("pending", [](PyAsyncQueue& s) {
        py::dict d;
        // Keyed by id, so publications with the same id share a key: two pending messages with id
        // "a" give one entry here while pending_count in get_stats() is 2.
        for (auto& id : s.q->pending_ids()) d[py::str(id)] = py::none();
        return d;
    });
    c.def_property_readonly("queue", [](PyAsyncQueue& s) {
        py::list out;
        for (auto& it : s.q->queued_items()) out.append(py::make_tuple(it.priority, it.counter, py::cast(it.message)));
        return out;
    });
    c.def_property_readonly("dead_letter_queue", [](PyAsyncQueue& s) {
        py::list out;
        for (auto& e : s.q->dead_letters()) out.append(host::to_dict(e));
        return out;
    });
}

// Here the calls block or return plainly instead of giving coroutines. Whatever waits for a worker
// thread has to release the GIL first, because the worker needs it to run the handler.
VK_BIND(ThreadedMessageQueue) {
    py::class_<PyThreadedQueue> c(m, "ThreadedMessageQueue",
                                  "Message queue for threaded code: a pool of worker threads calls the handler per message type.",
                                  host::gc_support<PyThreadedQueue>(&traverse_queue<PyThreadedQueue>,
                                                                    &clear_queue<PyThreadedQueue>));
    c.def(py::init([](std::int64_t max_size, std::int64_t worker_threads) {
              return PyThreadedQueue{ThreadedMessageQueue::create(max_size, worker_threads), py::dict()};
          }),
          py::arg("max_size") = 1000, py::arg("worker_threads") = 4);

    c.def("register_handler", [](PyThreadedQueue& s, py::object message_type, py::object handler) {
        std::string type = text_type_or_raise(message_type);
        HostRef ref = wrap(handler);
        // The queue keeps the one strong reference (ref); the call keeps a weak one.
        s.q->register_handler(type, [weak = std::weak_ptr<HostObject>(ref)](const std::shared_ptr<Message>& msg) -> Value {
            HostRef fn = weak.lock();
            if (!fn) throw std::runtime_error("the handler was released");
            // Same order as in host_handler: no attempt to take the GIL once the interpreter is
            // going away. Here the failure is thrown, as this handler returns its answer instead
            // of passing it to done().
            if (host_exiting() || !host::interpreter_alive())
                throw std::runtime_error("the host interpreter is shutting down");
            py::gil_scoped_acquire gil;
            host::name_native_thread();
            try {
                return to_value(unwrap(fn)(py::cast(msg)));
            } catch (py::error_already_set& e) {
                host::rethrow_host_error(e);
            }
        }, ref);
        s.handlers[message_type] = handler;
    }, py::arg("message_type"), py::arg("handler"), "Sets the handler for one message type; it runs in a worker thread.");

    c.def("publish", [](PyThreadedQueue& s, std::shared_ptr<Message> message, double timeout) {
        need(message);
        message->callback = Value();  // the answer comes back through the call itself
        // The handler runs on a worker thread that needs the GIL: holding it while waiting would
        // block the very answer waited for until the timeout. from_value() builds a host object
        // and so runs after the GIL is back.
        return from_value(host::nogil([&] { return s.q->publish(message, timeout); }));
    }, py::arg("message"), py::arg("timeout") = 30.0,
       "Queues the message and blocks until its handler's answer (TimeoutError after timeout seconds).");

    c.def("publish_async", [](PyThreadedQueue& s, std::shared_ptr<Message> message, py::object callback) {
        need(message);
        message->callback = callback.is_none() ? Value() : Value(wrap(callback));
        return s.q->publish_async(message);
    }, py::arg("message"), py::arg("callback") = py::none(),
       "Queues the message without waiting; False when the queue is full. The answer goes to the callback.");

    // One worker loop in the calling thread, until the run stops or stop_event is set.
    c.def("_worker", [](PyThreadedQueue& s, std::int64_t worker_id, py::object stop_event) {
        auto q = s.q;
        HostRef ev = host::wrap(stop_event);
        // run_worker() is called without the GIL, so this check takes it for itself. An
        // interpreter that is gone or an is_set() that raises counts as stopped; otherwise the
        // loop would have no way to learn that it should end.
        std::function<bool()> stopped = [ev]() {
            if (!host::interpreter_alive()) return true;
            py::gil_scoped_acquire gil;
            try {
                return py::bool_(host::unwrap(ev).attr("is_set")()).cast<bool>();
            } catch (py::error_already_set&) {
                return true;
            }
        };
        host::nogil([&] { q->run_worker(worker_id, stopped); });
    }, py::arg("worker_id"), py::arg("stop_event"));
    // A failed start joins the threads it had started: without the GIL.
    c.def("start", [](PyThreadedQueue& s) { host::nogil([&] { s.q->start(); }); }, "Starts the worker threads.");
    // Waiting with the GIL held would block a worker that needs it to finish its handler, until
    // the timeout.
    c.def("stop", [](PyThreadedQueue& s, double timeout) { host::nogil([&] { s.q->stop(timeout); }); },
          py::arg("timeout") = 5.0, "Stops the workers, waiting up to timeout seconds for each; waiting publishers are released.");

    c.def("get_stats", [](PyThreadedQueue& s) { return host::to_dict(s.q->get_stats()); },
          "Counters, worker errors and sizes of the queue as a dict.");
    c.def_property_readonly("handlers", [](PyThreadedQueue& s) { return py::dict(s.handlers); });
    c.def_property_readonly("_running", [](PyThreadedQueue& s) { return s.q->running(); });
    c.def_property_readonly("_worker_threads", [](PyThreadedQueue& s) { return s.q->worker_threads(); });
}
