// The deployment's running operations: start, status and shutdown, discovery
// (known peers, the local probe, the broadcast loop and the responder), peer
// links and their keep-alive, the peer registry and the connection upkeep.
//
// Every operation is a task of the host loop captured at `start` (or of the
// loop that awaits it). Their bodies are script bodies (core/host/script.hpp):
// straight-line code on that loop's thread with the GIL, which awaits host
// awaitables where it waits. Blocking
// calls of a step (an agent's connect, a socket exchange, the async manager's
// start) release the GIL inside the called method and end at Ctrl-C there.
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "agents/agent.hpp"
#include "agents/bind_agent.hpp"
#include "agents/bind_deployment_run.hpp"
#include "agents/discovery.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/event_loop.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/json_host.hpp"
#include "core/host/kit.hpp"
#include "core/host/op_args.hpp"
#include "core/host/registry.hpp"
#include "core/host/script.hpp"
#include "core/pyjson.hpp"
#include "core/random.hpp"

namespace vk::bindings {

namespace py = pybind11;
using agents::Deployment;
using agents::KnownPeer;
using host::from_value;
using host::to_value;
using host::unwrap;
using host::wrap;

namespace {

// utf8_pass makes the C++ text from the Python string; connect_attempt uses str_from_pass for the
// way back.
std::string text(py::handle o) { return host::utf8_pass(py::str(o)); }

py::module_& asyncio() {
    // Created on first use and kept for the life of the process, so no reference is dropped after
    // the interpreter has shut down.
    static py::module_* m = new py::module_(py::module_::import("asyncio"));
    return *m;
}

}  // namespace

double run_time_scale() { return agents::deployment_time_scale(); }
// The waits in this unit that go through here are nominal seconds times one common factor. With a
// scale of 0.1, a 60 s pause lasts 6 s and a 2 s window 0.2 s.
double run_seconds(double s) { return s * run_time_scale(); }

// ---- the run state ------------------------------------------------------------------------

namespace {

// Reports the host objects of the run state to Python's garbage collector. The loop and the tasks
// can lead back to the deployment, and a cycle through a reference not visited here could never be
// collected. A new host object in RunState must be added both here and in clear_run.
void visit_run(const std::shared_ptr<void>& p, host::GcVisit& visit) {
    auto* r = static_cast<RunState*>(p.get());
    visit(r->loop);
    visit(r->health);
    visit(r->discovery);
}

void clear_run(const std::shared_ptr<void>& p) {
    auto* r = static_cast<RunState*>(p.get());
    // Assigning empty objects drops the references and breaks the cycle. The fields are null
    // handles afterwards, not None, which is why readers test the handle itself before they call
    // is_none().
    r->loop = py::object();
    r->health = py::object();
    r->discovery = py::object();
}

}  // namespace

std::shared_ptr<RunState> run_of(PyDeployment& d) {
    // The state is made on first demand, and the two collector hooks are set in the same step, so
    // a run state never exists without them. The field is a shared_ptr<void>; the cast back below
    // holds because nothing but a RunState is stored in it here.
    if (!d.run) {
        d.run = std::make_shared<RunState>();
        d.run_visit = &visit_run;
        d.run_clear = &clear_run;
    }
    return std::static_pointer_cast<RunState>(d.run);
}

// The agent is read from the pipeline on each call and not cached, so replacing
// pipeline.distribution takes effect at once.
py::object agent_of(PyDeployment& d) { return d.pipeline.attr("distribution"); }

// The loop the deployment's tasks run on: the one captured at start, else the
// running loop.
py::object deployment_loop(PyDeployment& d, const py::object& fallback) {
    auto run = run_of(d);
    // Three cases lead to the fallback: no start yet (a null handle), None, and a closed loop. The
    // last one occurs when the deployment was started under asyncio.run, which closes its loop on
    // return; a task created on it would raise.
    if (run->loop && !run->loop.is_none() && !host::truth(run->loop.attr("is_closed")())) return run->loop;
    return fallback;
}

// This text is the key of a peer in known_peers, so each writer and reader must build it here.
// Host a and port 9000 give a:9000.
std::string peer_key(const std::string& host, std::int64_t port) { return host + ":" + std::to_string(port); }

// The port an agent's server really listens on (its setting when it is not
// listening).
py::object agent_real_port(py::handle agent) {
    py::object sock = py::getattr(agent, "socket", py::none());
    // An agent whose server is not up has None here, or no such attribute. A configured port of 0
    // lets the system choose, so the bound socket is the only place to learn the real number.
    if (!sock.is_none() && py::hasattr(sock, "getsockname")) {
        try {
            return py::reinterpret_borrow<py::tuple>(sock.attr("getsockname")())[1];
        } catch (py::error_already_set& e) {
            // Ordinary errors, such as that of a closed socket, fall through to the configured
            // port. KeyboardInterrupt and SystemExit are not subclasses of Exception and go on to
            // the caller.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return agent.attr("port");
}

std::int64_t port_arg(py::handle v, const char* name) {
    // The kind is checked first, under the given name, so that an error can say which argument was
    // wrong. An integer beyond 64 bits fails in the cast.
    return host::check_kind(v, name, host::Kind::Int).cast<std::int64_t>();
}

std::string host_arg(py::handle v, const char* name) {
    return text(host::check_kind(v, name, host::Kind::Text));
}

namespace {

using D = PyDeployment;
using Awaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]">;
using BoolAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, bool]">;
using NoneAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, None]">;

D& dep(py::handle self) { return self.cast<D&>(); }

// ---- one connection attempt and the keep-alive ---------------------------------------------

// Creates the keep-alive task of a new link on the deployment's loop and
// records the peer, from the loop's own thread or any other.
void record_link(py::object self, const std::string& host, std::int64_t port, py::object sock) {
    D& d = dep(self);
    // The closure holds self, so the deployment stays alive until the loop has run it, and it
    // looks the deployment up again instead of keeping the outer reference.
    auto record = [self, host, port, sock]() {
        D& d = dep(self);
        // The peer is stored under its key before the keep-alive task exists, so the task finds
        // its record when it first runs.
        d.core->known_peers->put(peer_key(host, port), KnownPeer{host, port, to_value(sock), wall_time(), true});
        py::object loop = deployment_loop(d, asyncio().attr("get_event_loop")());
        // The keep-alive is created through the attribute on self, so an override is used.
        // create_task must run on the loop's own thread, which the code below takes care of.
        py::object task = loop.attr("create_task")(self.attr("_handle_peer_communication")(host, port, sock));
        // shutdown_body walks this list to cancel the tasks; one that was not added would outlive
        // the shutdown.
        d.peer_tasks.attr("append")(task);
    };
    py::object loop = deployment_loop(d, py::none());
    // _get_running_loop returns None when no loop runs in this thread, where get_running_loop
    // would raise. A worker thread thus gets None and takes the threadsafe path.
    py::object running = asyncio().attr("_get_running_loop")();
    // With no captured loop there is nothing to hand over to, so the record is made here and uses
    // the thread's current loop. The same holds when this thread already runs the captured loop.
    if (loop.is_none() || running.is(loop)) {
        record();
        return;
    }
    // Another thread may not create tasks on the loop, so the closure is queued there and this
    // function returns before the peer is recorded. add_peer_in_worker brings callers this way.
    loop.attr("call_soon_threadsafe")(py::cpp_function([record] {
        try {
            record();
        } catch (py::error_already_set& e) {
            // There is no caller left to catch an error at this point, so an ordinary one is
            // logged. Anything outside Exception goes on into the loop.
            if (!e.matches(PyExc_Exception)) throw;
            io::log_error("[-] Peer link could not be recorded: " + std::string(e.what()));
        }
    }));
}

// ---- discovery ----------------------------------------------------------------------------

void judge_reply(py::object self, const agents::discovery::Reply& r) {
    D& d = dep(self);
    // The steps run from cheap to costly: the sender's address first, then parsing, then
    // admission, then the connection. A reply turned down at the address check or at admission is
    // dropped without a message.
    if (!d.core->reply_sender_ok(r.ip, r.port)) return;
    py::object reply = host::json_loads(r.payload);
    if (!PyDict_Check(reply.ptr())) throw TypeError("a discovery reply must be a JSON object");
    // The payload is parsed twice on purpose of type: the host object gives the port with Python's
    // integer check, while the C++ record can be read in the next step without the GIL.
    auto rec = pyjson::loads(r.payload);
    const double now = wall_time();
    // The GIL is released for the admission check, so the lambda may touch only C++ data: the
    // sender's text, the parsed record and a time stamp taken beforehand.
    if (!host::nogil([&] { return d.core->admit_reply(r.ip, rec, now); })) return;
    HostLinks links(self);
    // The connection goes to the address the datagram came from; only the port is taken from its
    // content. A reply without an integer port raises, and the broadcast cycle turns that into a
    // debug line.
    agents::connect_to_peer(*d.core, links, r.ip, port_arg(reply.attr("get")("port"), "port"));
}

// The UDP loop and, while a discovery secret is set, the responder.
void ensure_udp(D& d, py::handle agent) {
    auto run = run_of(d);
    // The UDP loop is made before the early returns below, because broadcast_loop uses it for
    // sending even when no responder is started.
    if (!run->udp) run->udp = std::make_shared<EventLoop>("Discovery");
    // Start, start_broadcast and broadcast_loop all call this, so a responder that already runs
    // must be left alone.
    if (run->responder && run->responder->running()) return;
    if (!d.core->discovery_on()) return;
    // The port passed on is the one the server is bound to, so the agent's server should be
    // started first; before that, only the configured port is known.
    auto port = d.core->responder_port(agent.cast<agents::Agent&>().identity(),
                                       agent_real_port(agent).cast<std::int64_t>());
    run->responder = std::make_shared<agents::discovery::Responder>(run->udp, port);
    try {
        run->responder->start("0.0.0.0", static_cast<std::uint16_t>(d.core->peer_discovery_port));
    } catch (const std::exception& e) {
        io::log_warning(std::string("[=] Discovery responder not started: ") + e.what());
        // A failed start, for example on a port already in use, is a warning and not an error, and
        // the deployment goes on without a responder. Dropping the object lets the next call try
        // again.
        run->responder.reset();
    }
}

// One step of a broadcast cycle: an ordinary error becomes its debug line.
template <class F> void broadcast_step(F&& step) {
    guarded([&] { step(); }, [](const Failure& f) { io::log_debug("Broadcast discovery error: " + f.text); });
}

// The broadcast loop: a signed discovery datagram every 60 s while discovery
// is on and the deployment runs; the first reply of each cycle is judged.
host::Script broadcast_loop(py::object self) {
    io::log_info("📡 Starting broadcast discovery...");
    ensure_udp(dep(self), agent_of(dep(self)));
    for (;;) {
        D& d = dep(self);
        // Both switches are read once per cycle, after the long pause. Turning discovery off
        // therefore ends the loop at its next round and not at once; shutdown also cancels the
        // task to avoid that wait.
        if (d.core->shutdown_event->is_set() || !d.core->discovery.load()) co_return;
        // The secret is fetched anew each cycle, so a changed one signs the next datagram and a
        // removed one ends the loop.
        auto secret = d.core->discovery_secret_text();
        if (!secret) co_return;
        auto run = run_of(d);
        // The cycle's reply reaches the loop through a future of the loop,
        // which a cancellation of the task cancels.
        struct Arrival {
            // Carries the result from the UDP side to the host loop. The future itself is only a
            // signal and always holds None; reply and error are written before it is set, so the
            // waiting side reads finished values. Neither being set means that no reply came.
            std::optional<agents::discovery::Reply> reply;
            std::exception_ptr error;
        };
        auto arrival = std::make_shared<Arrival>();
        py::object arrived;
        CancelFn stop;
        // If anything in this step throws, arrived stays empty, the wait below is skipped and the
        // loop goes straight to its pause. One failed send thus costs one cycle and not the task.
        broadcast_step([&] {
            std::string datagram = d.core->broadcast_datagram(agent_of(d).cast<agents::Agent&>().identity(), *secret);
            py::object loop = host::running_loop_object();
            py::object fut = loop.attr("create_future")();
            auto port = host::loop_port(loop);
            // The callback may run off the loop's thread, so it carries the wrapped reference and
            // unwraps it only in the code posted to the loop.
            HostRef target = wrap(fut);
            // The listening window is 2 s times the scale, but at least 0.5 s: a scale of 1 gives
            // 2 s, and a scale of 0.1 would give 0.2 s and is raised to 0.5 s. The returned
            // function ends the search early.
            stop = agents::discovery::broadcast_once(
                run->udp, agents::discovery::broadcast_address(),
                static_cast<std::uint16_t>(d.core->peer_discovery_port), std::move(datagram),
                std::max(run_seconds(2.0), std::min(2.0, 0.5)),
                [port, target, arrival](std::optional<agents::discovery::Reply> r, std::exception_ptr e) {
                    // A future may only be completed on its loop's thread, so the result is posted
                    // there instead of being set from the callback.
                    port->post([target, arrival, r = std::move(r), e] {
                        arrival->reply = std::move(r);
                        arrival->error = e;
                        py::object f = unwrap(target);
                        // When the task was cancelled, the future it waited on was cancelled too,
                        // and set_result on a finished future raises InvalidStateError.
                        if (!host::truth(f.attr("done")())) f.attr("set_result")(py::none());
                    });
                });
            // Set last, once the broadcast is really under way. Were it set earlier, a failed send
            // would leave the loop waiting on a future that nobody completes.
            arrived = fut;
        });
        if (arrived) {
            try {
                co_await host::awaited(arrived);
            } catch (py::error_already_set&) {
                // A cancellation arrives as an exception at the wait. The search is stopped first,
                // so the socket work does not go on without a listener, and the rethrow lets the
                // task end as cancelled.
                if (stop) stop();
                throw;
            }
            broadcast_step([&] {
                // An error from the UDP side is raised here inside the step, so it gets the same
                // debug line as a reply that cannot be judged.
                if (arrival->error) std::rethrow_exception(arrival->error);
                if (arrival->reply) judge_reply(self, *arrival->reply);
            });
        }
        // The pause starts after the reply has been handled, so with a scale of 1 a cycle lasts 60
        // s plus the time spent waiting and connecting. max keeps a negative scale from giving a
        // negative sleep.
        co_await host::awaited(host::asyncio_sleep(std::max(0.0, run_seconds(60.0))));
    }
}

// Starts the broadcast loop unless one runs.
void start_broadcast(py::object self) {
    D& d = dep(self);
    if (!d.core->discovery_on() || !d.core->peer_discovery_broadcast.load()) return;
    auto run = run_of(d);
    // The task handle is the guard against a second loop. A finished task does not count, so
    // discovery that was switched off and on again can be restarted; neither does the None that
    // shutdown leaves.
    if (run->discovery && !run->discovery.is_none() && !host::truth(run->discovery.attr("done")())) return;
    ensure_udp(d, agent_of(d));
    // The captured loop is preferred. This function can be called outside of it, and a task on a
    // different loop would not be reached by shutdown's gather.
    py::object loop = deployment_loop(d, asyncio().attr("get_event_loop")());
    run->discovery = loop.attr("create_task")(self.attr("_broadcast_discovery")());
}

// ---- status, start and shutdown ------------------------------------------------------------

// The status banner's host readings: the async manager's state, level,
// queue size and key, and the agent's table.
void print_status(D& d) {
    py::object am = d.async_manager;
    agents::DeploymentStatus st;
    py::object state = am.attr("state"), level = am.attr("security_level");
    // The state and the level may be enum members or plain values. getattr falls back on the
    // object itself, so an enum prints its value and a string prints as it is.
    st.state = text(py::getattr(state, "value", state));
    st.security_level = text(py::getattr(level, "value", level));
    py::object table = agent_of(d).attr("remote_agents");
    st.connected = py::len(table);
    st.queue_size = text(am.attr("_stats")[py::str("queue_size")]);
    st.key_required = host::truth(am.attr("config").attr("require_api_key"));
    if (st.key_required) st.default_key = text(py::getattr(am, "_default_api_key", py::str("N/A")));
    // The items are copied into a list first, so a link added or removed while the lines are built
    // does not break the iteration.
    for (py::handle kv : py::list(table.attr("items")())) {
        py::object get = py::reinterpret_borrow<py::tuple>(kv)[1].attr("get");
        // Missing members get defaults: an entry with host a and port 9000 but no trust prints as
        // a:9000 (trust: 1.00).
        st.peers.push_back(text(get("host", "unknown")) + ":" + text(get("port", "unknown")) + " (trust: " +
                           text(py::str("{:.2f}").attr("format")(get("trust", 1.0))) + ")");
    }
    agents::print_status(*d.core, st);
}

host::ValueScript start_body(py::object self, py::object token, bool skip_discovery) {
    D& d = dep(self);
    auto run = run_of(d);
    io::log_info("[🚀] Starting Safe Agent Deployment...");
    py::object loop = host::running_loop_object();
    // The loop is recorded before anything else starts, because deployment_loop reads it for each
    // task made from now on, including those requested by worker threads.
    run->loop = loop;
    // A restart runs its monitor and keep-alive loops again.
    d.core->shutdown_event->clear();
    py::object ok = d.async_manager.attr("start")(py::arg("bootstrap_token") = token);
    // This is the first component to start, so on failure no server, queue or worker is up yet.
    // The error leaves the coroutine and the caller does not get False.
    if (!host::truth(ok)) throw std::runtime_error("[-] Failed to start Async Manager");
    io::log_info("[✅] Async Manager started");
    if (d.core->enable_peers.load()) {
        py::object agent = agent_of(d);
        // Two deployments may share one pipeline: its agent's server starts once.
        if (!agent.cast<agents::Agent&>().settings().running) {
            agent.attr("start_server")();
            // Remembers that this deployment brought the server up. Shutdown stops only a server
            // it started itself, so a second deployment on the same pipeline does not lose its
            // server.
            run->started_server = true;
        }
        io::log_info("[✅] Peer server listening on port " + text(agent_real_port(agent)));
        // Must follow start_server, since the responder is built from the port that is really
        // bound. It also runs with skip_discovery: the deployment then looks for no peers itself
        // but can still answer others.
        ensure_udp(d, agent);
        if (!skip_discovery) {
            HostLinks links(self);
            agents::start_peer_discovery(*d.core, links);
        }
    }
    // The queue is awaited before the worker pool starts, so the workers find it running from
    // their first step. Shutdown takes the two down the other way round.
    co_await host::awaited(d.result_queue.attr("start")());
    co_await host::awaited(d.worker_pool.attr("start")(self.attr("_prediction_worker")));
    // One health monitor per start; shutdown cancels it.
    run->health = loop.attr("create_task")(self.attr("_health_monitor")());
    io::log_info("[🎉] Agent fully operational!");
    print_status(d);
    co_return py::bool_(true);
}

host::Script shutdown_body(py::object self) {
    D& d = dep(self);
    auto run = run_of(d);
    io::log_info("🛑 Shutting down agent...");
    // Set before anything is stopped, so loops that test the event, such as the broadcast loop,
    // start no new round while the rest is taken down.
    d.core->shutdown_event->set();
    if (run->responder) {
        // The local copy keeps the responder alive while the GIL is released and other threads may
        // run. The lock is given up so that a callback needing it can finish while stop() is busy.
        auto r = run->responder;
        host::nogil([&] { r->stop(); });
    }
    // The tasks are copied into a list of their own, because peer_tasks belongs to the deployment
    // and may change while this coroutine waits.
    py::list tasks;
    for (py::handle t : d.peer_tasks) tasks.append(t);
    // The two single tasks join the list and their handles become None, so a second shutdown does
    // not cancel them again and start_broadcast sees no running loop.
    for (py::object* t : {&run->health, &run->discovery})
        if (*t && !t->is_none()) {
            tasks.append(*t);
            *t = py::none();
        }
    if (!d.worker_pool.is_none()) {
        // The pool stops before the queue it is fed from, and both before the other tasks are
        // cancelled. Both waits are awaited one by one, so the queue is still there while the
        // workers wind down.
        co_await host::awaited(d.worker_pool.attr("stop")());
        if (!d.result_queue.is_none()) co_await host::awaited(d.result_queue.attr("stop")());
    }
    // Cancelling only requests the end; each task sees it at its next wait. On a task that is
    // already done this does nothing.
    for (py::handle t : tasks) t.attr("cancel")();
    py::object gathered;
    // With no tasks a zero-length sleep is awaited instead, so that the code below has one
    // awaitable in either case. With tasks, return_exceptions turns their CancelledErrors into
    // results; otherwise the first one would break off the shutdown here.
    if (tasks.empty()) gathered = asyncio().attr("sleep")(0);
    else gathered = asyncio().attr("gather")(*tasks, py::arg("return_exceptions") = true);
    co_await host::awaited(gathered);
    if (!d.peer_agent.is_none()) d.peer_agent.attr("stop_server")();
    if (d.core->enable_peers.load() && run->started_server) {
        agent_of(d).attr("stop_server")();
        // Cleared so that a repeated shutdown does not stop a server which another deployment has
        // started since.
        run->started_server = false;
    }
    io::print("[=] Stopping Asynchronous manager setup...");
    // run_in_executor passes on positional arguments only, hence the partial for the two keywords.
    // The manager's stop blocks, with a timeout of 5, and in the default executor it leaves the
    // loop free meanwhile.
    py::object stop = py::module_::import("functools")
                          .attr("partial")(d.async_manager.attr("stop"), py::arg("timeout") = 5, py::arg("force") = true);
    co_await host::awaited(host::running_loop_object().attr("run_in_executor")(py::none(), stop));
    co_await host::awaited(host::asyncio_sleep(std::max(0.0, run_seconds(0.5))));
    io::print("✅ Agent shutdown complete");
    io::log_info("✅ Agent shutdown complete");
}

// ---- the peer registry and the upkeep ------------------------------------------------------

// The agent of a connection with retries, as the host gave it.
struct HostRetryAgent final : agents::RetryAgent {
    // Host and port stay Python objects and are never converted, so the agent gets just what the
    // caller passed, and comparisons follow Python's rules.
    py::object agent, host, port, api_key;
    HostRetryAgent(py::object a, py::object h, py::object p, py::object k)
        : agent(std::move(a)), host(std::move(h)), port(std::move(p)), api_key(std::move(k)) {}
    bool listed() override {
        // Equality is Python's: a listed port of 9000 matches 9000.0 but not the text 9000. An
        // entry that lacks host or port yields None and does not match ordinary values.
        for (py::handle e : agent.attr("list_peers")())
            if (e.attr("get")("host").equal(host) && e.attr("get")("port").equal(port)) return true;
        return false;
    }
    Value add_peer(bool& awaitable) override {
        py::object r = agent.attr("add_peer")(host, port, api_key);
        // add_peer of the given agent may be a plain method or a coroutine function. The flag
        // tells the retry flow whether to wait on the result or take it as it is. Only coroutines
        // and asyncio futures count; another object with __await__ is treated as a plain value.
        awaitable = host::truth(asyncio().attr("iscoroutine")(r)) || host::truth(asyncio().attr("isfuture")(r));
        return to_value(r);
    }
};

}  // namespace

// ---- the agent's table and links, for the plain peer operations ---------------------------

std::vector<agents::LinkEntry> HostLinks::entries() {
    std::vector<agents::LinkEntry> out;
    // Works on a list copy of the table, so the caller can forget or disconnect entries while it
    // goes through the result.
    for (py::handle kv : py::list(agent_of(dep(self)).attr("remote_agents").attr("items")())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        agents::LinkEntry e;
        e.key = to_value(t[0]);
        e.key_text = text(t[0]);
        e.key_is_text = PyUnicode_Check(t[0].ptr());
        e.is_record = PyDict_Check(t[1].ptr());
        // An entry that is no dict still appears, with its key but without host, port or socket,
        // so the caller can find and drop it. A host that is no string is left empty as well.
        if (e.is_record) {
            py::object get = t[1].attr("get");
            py::object h = get("host");
            if (PyUnicode_Check(h.ptr())) e.host = text(h);
            e.port = to_value(get("port"));
            e.sock = to_value(get("sock"));
        }
        out.push_back(std::move(e));
    }
    return out;
}

void HostLinks::forget(const Value& key) {
    // The default for pop makes this harmless for a key that is already gone, for instance after a
    // disconnect removed it.
    agent_of(dep(self)).attr("remote_agents").attr("pop")(from_value(key), py::none());
}

// The comparison is made in Python, so a value of any type may come in: None or the text 9000 is
// simply unequal to 9000 and raises nothing.
bool HostLinks::port_is(const Value& value, std::int64_t port) { return py::int_(port).equal(from_value(value)); }

// Identity and not equality: two wrappers count as the same link only when they are one object.
bool HostLinks::same_socket(const Value& a, const Value& b) { return from_value(a).is(from_value(b)); }

bool HostLinks::alive(const Value& sock) {
    py::object s = from_value(sock);
    if (s.is_none() || !host::truth(s)) return false;
    try {
        // getpeername asks the local system alone and sends nothing. It fails on a closed or
        // unconnected socket, but a peer that vanished without closing can still look alive; ping
        // is the test that needs an answer.
        s.attr("getpeername")();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

void HostLinks::close(const Value& sock) {
    try {
        from_value(sock).attr("close")();
    } catch (py::error_already_set& e) {
        // A socket that is already broken may fail to close, and there is nothing more to do with
        // it then. Interrupts still pass.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

std::string HostLinks::table_text() { return text(agent_of(dep(self)).attr("remote_agents")); }

std::optional<Value> HostLinks::connect(const std::string& host, std::int64_t port) {
    py::object sock = agent_of(dep(self)).attr("connect_to_agent")(host, port);
    // The agent reports failure with a falsy value, which becomes nullopt here, so callers need
    // not know the host's convention. Exceptions from the agent are not caught.
    if (!host::truth(sock)) return std::nullopt;
    return to_value(sock);
}

bool HostLinks::own_port_is(std::int64_t port) { return py::int_(port).equal(agent_of(dep(self)).attr("port")); }

void HostLinks::trust(const std::string& key, const Value& api_key) {
    agent_of(dep(self)).attr("add_trusted_agent")(key, from_value(api_key));
}

void HostLinks::disconnect(const Value& key) { agent_of(dep(self)).attr("disconnect_agent")(from_value(key)); }

void HostLinks::keep(const std::string& host, std::int64_t port, const Value& sock) {
    // May be called from any thread; record_link decides whether to record at once or to queue the
    // work on the loop.
    record_link(self, host, port, from_value(sock));
}

std::vector<std::pair<std::string, std::int64_t>> HostLinks::known_peers() {
    return agents::known_peer_pairs(*this);
}

Value HostLinks::load_known_peers() { return to_value(self.attr("_load_known_peers")()); }

std::string HostLinks::host_text(const Value& v) {
    std::string t = host_arg(from_value(v), "host");
    (void)py::str(t);  // a host text that is no UTF-8 (a lone surrogate) is a value of another form
    return t;
}

std::int64_t HostLinks::port_number(const Value& v) { return port_arg(from_value(v), "port"); }

std::string HostLinks::repr(const Value& v) { return text(py::repr(from_value(v))); }

// The qualified name is needed: inside the class, the member start_broadcast hides the free
// function of the same name.
void HostLinks::start_broadcast() { vk::bindings::start_broadcast(self); }

bool HostLinks::ping(const Value& sock, double limit) {
    py::object agent = agent_of(dep(self));
    py::dict ping;
    ping["type"] = agent.attr("MSG_TYPES")["PING"];
    ping["timestamp"] = wall_time();
    // One request and one answer on the link, bounded by limit and tagged with a fresh UUID. The
    // agent's own table supplies the type codes for both directions.
    py::object reply = agents::bind::exchange(agent, from_value(sock), ping, limit, rnd::uuid4());
    // Only a dict whose type equals PONG counts. None, another message type or a dict without a
    // type all give false, not an error.
    return PyDict_Check(reply.ptr()) && reply.attr("get")("type").equal(agent.attr("MSG_TYPES")["PONG"]);
}

// Unlike alive(), this lets the error of a dead socket through to the caller.
std::string HostLinks::peer_name(const Value& sock) { return text(py::repr(from_value(sock).attr("getpeername")())); }

// ---- the flows ----------------------------------------------------------------------------

namespace {

// An error an awaitable of a flow ended with: the host's error object kept,
// its type a time-out for every kind of TimeoutError.
std::exception_ptr flow_error(py::handle exc) {
    const bool timeout = PyObject_IsInstance(exc.ptr(), PyExc_TimeoutError) == 1;
    // The error travels in two forms: text and type name for the C++ flow to judge, and the
    // wrapped exception object so that run_flow can raise the very same one again.
    return std::make_exception_ptr(HostError(text(exc), wrap(py::reinterpret_borrow<py::object>(exc)),
                                             timeout ? "TimeoutError" : host::type_name(exc)));
}

// Each wait of the flow is awaited on the loop; a cancellation is thrown at
// the flow's wait, and once it tidied up, on.
host::ValueScript run_flow(std::shared_ptr<HostLinks> links, std::function<agents::Flow(HostLinks&)> make) {
    // The flow works on a reference to the links, so the shared pointer is a parameter: it lives
    // in this coroutine's frame as long as the flow does. The same goes for make and the values
    // its lambda captured.
    agents::Flow f = make(*links);
    // step() runs the flow up to its next wait and returns false once it has ended. Each round
    // awaits the object named by waiting() and feeds the outcome back through resume().
    while (f.step()) {
        host::Settled s;
        try {
            s = co_await host::settled(from_value(f.waiting()));
        } catch (py::error_already_set&) {
            // The cancellation is handed to the flow, and one more step lets its cleanup run. The
            // rethrow then ends the task as cancelled, whatever the flow made of it.
            f.cancel(std::current_exception());
            f.step();
            throw;
        }
        // An awaitable that failed does not end the loop: its error becomes an outcome, and the
        // flow itself decides whether to handle it or let it out.
        f.resume(s.failed() ? Outcome::fail(flow_error(s.error)) : Outcome::of(to_value(s.result)));
    }
    Value out;
    try {
        out = f.result();
    } catch (const HostError& e) {
        // When the error began as a Python exception, that object is raised again, so the caller
        // can catch its original class. A HostError without one is rethrown as it is.
        if (e.exc) host::raise_error(unwrap(e.exc));
        throw;
    }
    co_return from_value(out);
}

}  // namespace

py::object flow_coroutine(py::object self, std::function<agents::Flow(HostLinks&)> make, const char* name) {
    auto links = std::make_shared<HostLinks>(self);
    // The factory is stored and not called here: the flow is built inside run_flow, so nothing of
    // it happens while the coroutine is only being created.
    return host::script_coroutine([links, make] { return run_flow(links, make); }, name);
}

Value HostLinks::sleep(double seconds) { return to_value(host::asyncio_sleep(seconds)); }

Value HostLinks::connect_attempt(const std::string& host, std::int64_t port, const Value& api_key) {
    // No timeout is passed, so the default of 5 from the method's signature applies.
    return to_value(self.attr("_connect_single_attempt")(host::str_from_pass(host), port, from_value(api_key)));
}

Value HostLinks::add_peer_in_worker(const std::string& host, std::int64_t port, const Value& api_key,
                                    double timeout) {
    // The bound method add_peer is wrapped for the executor because it blocks while connecting.
    // Since it then runs in a worker thread, its keep-alive reaches the loop through the
    // threadsafe path of record_link.
    py::object call = py::module_::import("functools").attr("partial")(self.attr("add_peer"), host, port,
                                                                       from_value(api_key));
    py::object work = host::running_loop_object().attr("run_in_executor")(py::none(), call);
    // The limit ends the wait, not the work: a worker thread that is already in add_peer cannot be
    // interrupted and may still connect afterwards. That is a reason to look at the agent's links
    // after a time-out.
    return to_value(asyncio().attr("wait_for")(work, timeout));
}

Value HostLinks::ensure_connections(const Value& api_key) {
    return to_value(self.attr("_ensure_peer_connections")(from_value(api_key)));
}

bool HostLinks::truth(const Value& v) { return host::truth(from_value(v)); }

void bind_deployment_run(py::class_<PyDeployment>& c) {
    host::def_op(c, "start", "bootstrap_token: str | None = None, skip_discovery: bool = False",
                 "collections.abc.Coroutine[typing.Any, typing.Any, bool]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> BoolAwaitable {
        auto a = host::bind_op("start", {{"bootstrap_token", host::Kind::TextOrNone, py::none()},
                                         {"skip_discovery", host::Kind::Truth, py::bool_(false)}},
                               args, kwargs);
        // Token and switch are taken out here and captured by value, since start_body runs only
        // after this function has returned.
        py::object token = a[0];
        const bool skip = host::truth(a[1]);
        return BoolAwaitable(host::script_coroutine([self, token, skip] { return start_body(self, token, skip); },
                                                    "CohesiveAgentDeployment.start"));
    }, "Coroutine: starts the async manager, the agent's server and discovery, the result queue, the worker pool and "
       "the health monitor; True.");
    c.def("_print_status", [](D& d) { print_status(d); }, "Prints the deployment's status banner.");
    host::def_op(c, "shutdown", "",
                 "collections.abc.Coroutine[typing.Any, typing.Any, None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> NoneAwaitable {
        host::bind_op("shutdown", {}, args, kwargs);
        return NoneAwaitable(
            host::script_coroutine([self] { return shutdown_body(self); }, "CohesiveAgentDeployment.shutdown"));
    }, "Coroutine: stops the pool, the queue, the peer links, discovery, the servers and the async manager.");

    host::def_op(c, "_connect_to_peer", "host: str, port: int",
                 "collections.abc.Coroutine[typing.Any, typing.Any, bool]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> BoolAwaitable {
        auto a = host::bind_op("_connect_to_peer", {{"host", host::Kind::Text}, {"port", host::Kind::Int}}, args,
                               kwargs);
        std::string h = text(a[0]);
        std::int64_t p = a[1].cast<std::int64_t>();
        // The core is looked up through links.self when the flow is built, so the lambda keeps no
        // raw reference to the deployment.
        return BoolAwaitable(flow_coroutine(self, [h, p](HostLinks& links) {
            return agents::connect_flow(*dep(links.self).core, links, h, p);
        }, "CohesiveAgentDeployment._connect_to_peer"));
    }, "Coroutine: one connection attempt to a peer; True when it is connected.");
    host::def_op(c, "_handle_peer_communication", "peer_host: str, peer_port: int, sock: typing.Any",
                 "collections.abc.Coroutine[typing.Any, typing.Any, None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> NoneAwaitable {
        auto a = host::bind_op("_handle_peer_communication",
                               {{"peer_host", host::Kind::Text}, {"peer_port", host::Kind::Int},
                                {"sock", host::Kind::Any}},
                               args, kwargs);
        std::string h = text(a[0]);
        std::int64_t p = a[1].cast<std::int64_t>();
        Value sock = to_value(a[2]);
        return NoneAwaitable(flow_coroutine(self, [h, p, sock](HostLinks& links) {
            return agents::keep_alive(*dep(links.self).core, links, h, p, sock);
        }, "CohesiveAgentDeployment._handle_peer_communication"));
    }, "Coroutine: the keep-alive of one peer link (a PING every 5 s) until the peer goes away or the deployment "
       "stops.");
    host::def_op(c, "_start_peer_discovery", "",
                 "collections.abc.Coroutine[typing.Any, typing.Any, None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> NoneAwaitable {
        host::bind_op("_start_peer_discovery", {}, args, kwargs);
        return NoneAwaitable(flow_coroutine(self, [](HostLinks& links) {
            // start_peer_discovery is an ordinary function that start_body also calls directly.
            // run_now wraps such a call as a flow, so this method can offer it as a coroutine.
            return agents::run_now(agents::start_peer_discovery, *dep(links.self).core, links);
        }, "CohesiveAgentDeployment._start_peer_discovery"));
    }, "Coroutine: connects the known peers; a failed one starts the local probe and the broadcast discovery.");
    host::def_op(c, "_discover_local_peers", "",
                 "collections.abc.Coroutine[typing.Any, typing.Any, None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> NoneAwaitable {
        host::bind_op("_discover_local_peers", {}, args, kwargs);
        return NoneAwaitable(flow_coroutine(self, [](HostLinks& links) {
            return agents::run_now(agents::discover_local_peers, *dep(links.self).core, links);
        }, "CohesiveAgentDeployment._discover_local_peers"));
    }, "Coroutine: tries this host's other addresses on the four ports above the discovery port.");
    host::def_op(c, "_broadcast_discovery", "",
                 "collections.abc.Coroutine[typing.Any, typing.Any, None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> NoneAwaitable {
        host::bind_op("_broadcast_discovery", {}, args, kwargs);
        // broadcast_loop awaits host objects itself and is no agents::Flow, so it goes to
        // script_coroutine without the run_flow driver.
        return NoneAwaitable(host::script_coroutine([self] { return broadcast_loop(self); },
                                                    "CohesiveAgentDeployment._broadcast_discovery"));
    }, "Coroutine: broadcasts a signed discovery datagram every 60 s and connects the peer that answers.");

    host::def_op(c, "add_peer", "host: str, port: int, api_key: str | None = None",
                 "bool",
                 [](py::object self, py::args args, py::kwargs kwargs) {
        auto a = host::bind_op("add_peer", {{"host", host::Kind::Text}, {"port", host::Kind::Int},
                                            {"api_key", host::Kind::TextOrNone, py::none()}},
                               args, kwargs);
        // A key is recorded only when it is given and not empty.
        Value key = !a[2].is_none() && py::len(a[2]) > 0 ? to_value(a[2]) : Value();
        // This method is synchronous and returns a bool, so a HostLinks on the stack is enough. It
        // blocks while the agent connects, which is why coroutines reach it through
        // add_peer_in_worker.
        HostLinks links(self);
        return agents::add_peer(links, text(a[0]), a[1].cast<std::int64_t>(), key);
    }, "Connects the agent to a peer, records it and starts its keep-alive; True on success.");
    host::def_op(c, "remove_peer", "host: str, port: int",
                 "None",
                 [](py::object self, py::args args, py::kwargs kwargs) {
        auto a = host::bind_op("remove_peer", {{"host", host::Kind::Text}, {"port", host::Kind::Int}}, args, kwargs);
        HostLinks links(self);
        // Both the agent's link and the deployment's own record are concerned, hence the core as
        // well as the links.
        agents::remove_peer(*dep(self).core, links, text(a[0]), a[1].cast<std::int64_t>());
    }, "Disconnects the agent from a peer and forgets the peer.");
    host::def_op(c, "_ensure_peer_connections", "api_key: str | None = None",
                 "collections.abc.Coroutine[typing.Any, typing.Any, bool]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> BoolAwaitable {
        auto a = host::bind_op("_ensure_peer_connections", {{"api_key", host::Kind::TextOrNone, py::none()}}, args,
                               kwargs);
        Value key = to_value(a[0]);
        return BoolAwaitable(flow_coroutine(self, [key](HostLinks& h) {
            return agents::ensure_peer_connections(*dep(h.self).core, h, key);
        }, "CohesiveAgentDeployment._ensure_peer_connections"));
    }, "Coroutine: drops dead links and connects every known peer; True when one is connected.");
    host::def_op(c, "_connect_single_attempt", "host: str, port: int, api_key: str | None, timeout: float = 5",
                 "collections.abc.Coroutine[typing.Any, typing.Any, bool]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> BoolAwaitable {
        auto a = host::bind_op("_connect_single_attempt",
                               {{"host", host::Kind::Text}, {"port", host::Kind::Int},
                                {"api_key", host::Kind::TextOrNone}, {"timeout", host::Kind::Any, py::int_(5)}},
                               args, kwargs);
        std::string h = text(a[0]);
        std::int64_t p = a[1].cast<std::int64_t>();
        Value key = to_value(a[2]);
        // timeout is declared as Any because the default is the integer 5 while callers may pass a
        // float. float_like converts it at the call, so an unsuitable value fails before the
        // coroutine exists.
        const double timeout = host::float_like(a[3], "timeout");
        return BoolAwaitable(flow_coroutine(self, [h, p, key, timeout](HostLinks& links) {
            return agents::single_attempt(links, h, p, key, timeout);
        }, "CohesiveAgentDeployment._connect_single_attempt"));
    }, "Coroutine: one add_peer in a worker thread within the time limit, then a look at the agent's links.");
    host::def_op(c, "_connect_with_smart_retry", "agent: typing.Any, host: typing.Any, port: typing.Any, api_key: typing.Any, max_retries: int = 3, delay: float = 1",
                 "collections.abc.Coroutine[typing.Any, typing.Any, bool]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> BoolAwaitable {
        auto a = host::bind_op("_connect_with_smart_retry",
                               {{"agent", host::Kind::Any}, {"host", host::Kind::Any}, {"port", host::Kind::Any},
                                {"api_key", host::Kind::Any}, {"max_retries", host::Kind::Int, py::int_(3)},
                                {"delay", host::Kind::Any, py::int_(1)}},
                               args, kwargs);
        // Shared, because the flow takes the agent by reference; the lambda's copy of the pointer
        // keeps it alive until the last retry.
        auto agent = std::make_shared<HostRetryAgent>(a[0], a[1], a[2], a[3]);
        const std::int64_t max_retries = a[4].cast<std::int64_t>();
        const std::string where = text(a[1]) + ":" + text(a[2]);
        // The delay is passed on in the form the caller gave it and, unlike the timeout above, is
        // not converted here.
        Value delay = to_value(a[5]);
        return BoolAwaitable(flow_coroutine(self, [agent, where, max_retries, delay](HostLinks& h) {
            return agents::connect_with_retry(h, *agent, where, max_retries, delay);
        }, "CohesiveAgentDeployment._connect_with_smart_retry"));
    }, "Coroutine: add_peer on an agent up to max_retries times with growing pauses; True once connected.");

    // Adds the prediction methods last, on the same class object, so a single call of this
    // function binds both groups.
    bind_deployment_predict(c);
}

}  // namespace vk::bindings
