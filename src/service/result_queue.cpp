/*
 * Takes text requests from submission to delivery. submit registers a request and queues it, hands
 * it to a waiting taker, or parks the submitter until there is room; workers report back through
 * complete or mark_failed, which pass the request to a processor coroutine that serves callback,
 * waiters, webhook, connections, file and stream in that order. A second coroutine expires old
 * requests and forgets finished ones. One mutex guards the state and is taken before a request's
 * own lock. Calls to waiters and takers are gathered under it and made after its release.
 */
#include "service/result_queue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/pyfmt.hpp"
#include "core/random.hpp"
#include "core/value_text.hpp"
#include "service/task_threads.hpp"
#include "service/webhook.hpp"

namespace vk {

namespace {
// Factor on the queue's own waits and limits: at 0.01 the hour a finished request is kept becomes
// 36 seconds. The timeout a caller gives wait_for_result is not scaled. Readers need nothing but
// the number itself, so relaxed access is enough.
std::atomic<double> g_time_scale{1.0};

// Whether the module logger takes lines of this level (a cached answer, so hot
// paths do not take the GIL for lines nobody wants).
bool log_on(int level) { return !host_hooks().log_enabled || host_hooks().log_enabled(level); }
// Unlike log_on, a missing hook means no here, so without a host logger the debug texts are not
// even built.
bool debug_on() { return host_hooks().log_enabled && host_hooks().log_enabled(10); }

// A time that is not a number shows as "?", so a request without usable timestamps still gets its
// line; 1.5 shows as "1.50s".
std::string processed_line(const std::string& id, bool ok, const Value& ptime) {
    return "[=] Request " + id + " processed - [=] Success: " + (ok ? "True" : "False") + ", [=] Time: " +
           (ptime.is_number() ? pyfmt::format(ptime.number(), ".2f") : std::string("?")) + "s";
}

// A request in one of these states is settled for good: complete, mark_failed and sweep_now all
// leave it alone, so the first of them to finish a request wins.
bool terminal(RequestStatus s) {
    return s == RequestStatus::COMPLETED || s == RequestStatus::FAILED || s == RequestStatus::TIMEOUT;
}

std::string two_decimals(double x) { return pyfmt::format(x, ".2f"); }

// The longest text of the submitted texts that a debug line shows.
constexpr std::size_t kShownTextChars = 100;

// The limit counts bytes, not characters. If a three-byte character starts at byte 99, s[100] is a
// continuation byte, so cut steps back to 99, where the lead byte stops it, and the whole
// character is left out.
std::string shortened(std::string s) {
    if (s.size() <= kShownTextChars) return s;
    std::size_t cut = kShownTextChars;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    // The three dots come on top of the limit, so the text returned can be up to 103 bytes long.
    s.resize(cut);
    return s + "...";
}


Outcome cancelled_outcome() { return Outcome::fail_with(CancelledError()); }

// One asynchronous step a coroutine of the queue waits for: the first of the
// operation's own done and an abort (stop, or the host cancelling) wins.
struct Step {
    // Guards the four fields below, since the operation may finish on one thread while stop aborts
    // the step from another. Neither resume nor cancel is called with it held.
    std::mutex m;
    // fired and cancel_called are separate because a step normally does both: it resumes with the
    // operation's result, then release cancels what was left behind.
    bool fired = false, cancel_called = false;
    std::function<void(Outcome)> resume;
    CancelFn cancel;

    // Takes resume out under the lock and calls it outside, so of several callers one resumes the
    // coroutine and the rest return without effect. Resuming twice would be undefined for the
    // coroutine's handler.
    void fire(Outcome o) {
        std::function<void(Outcome)> r;
        {
            std::lock_guard<std::mutex> g(m);
            if (fired) return;
            fired = true;
            r = std::move(resume);
        }
        if (r) r(std::move(o));
    }
    // start returns its cancel hook only after the operation has begun, so release may have run
    // already. The hook is then called at once instead of being stored, or the operation would go
    // on with nobody left to cancel it.
    void set_cancel(CancelFn c) {
        bool now;
        {
            std::lock_guard<std::mutex> g(m);
            now = cancel_called;
            if (!now) cancel = c;
        }
        if (now && c) c();
    }
    // Ends the operation's part: a timer or host task left behind is cancelled.
    void release() {
        CancelFn c;
        {
            std::lock_guard<std::mutex> g(m);
            if (cancel_called) return;
            cancel_called = true;
            c = std::move(cancel);
        }
        if (c) c();
    }
    // Fires first, so the coroutine sees the cancelled outcome even if the cancel hook makes the
    // operation report something of its own.
    void abort() {
        fire(cancelled_outcome());
        release();
    }
};

// The step a coroutine is waiting on now; closing the slot aborts it and every
// later one.
struct StepSlot {
    std::mutex m;
    bool closed = false;
    std::shared_ptr<Step> cur;

    // False once the slot is closed; await_step then ends the new step itself with a cancelled
    // outcome and does not begin the operation.
    bool enter(const std::shared_ptr<Step>& s) {
        std::lock_guard<std::mutex> g(m);
        if (closed) return false;
        cur = s;
        return true;
    }
    // Clears the slot only if it still holds this step, so a late leave cannot remove a newer one.
    void leave(const std::shared_ptr<Step>& s) {
        std::lock_guard<std::mutex> g(m);
        if (cur == s) cur = nullptr;
    }
    // The step is moved out and aborted after the unlock, because the abort runs a cancel hook
    // that may take other locks. closed is not reset, so each start of the queue makes new slots.
    void close() {
        std::shared_ptr<Step> s;
        {
            std::lock_guard<std::mutex> g(m);
            closed = true;
            s = std::move(cur);
        }
        if (s) s->abort();
    }
    bool is_closed() {
        std::lock_guard<std::mutex> g(m);
        return closed;
    }
};

// Waits for one operation: start(done) begins it and returns its cancel hook.
template <class Start> asio::awaitable<Outcome> await_step(std::shared_ptr<StepSlot> slot, Start start) {
    // The executor the coroutine runs on, kept so that the step resumes it there whichever thread
    // reports the result.
    auto ex = co_await asio::this_coro::executor;
    auto step = std::make_shared<Step>();
    Outcome o = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [&](auto handler) {
            // The handler can only be moved, while std::function needs a callable that can be
            // copied, so it sits behind a shared pointer.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            // Posting rather than calling means that an operation that calls done inside start
            // does not resume the coroutine in the middle of its own initiation.
            step->resume = [h, ex](Outcome out) {
                asio::post(ex, [h, out = std::move(out)]() mutable { std::move (*h)(std::move(out)); });
            };
            // The step enters the slot before the operation begins, so a close that comes while
            // start is running still finds it and aborts it.
            if (!slot->enter(step)) {
                step->fire(cancelled_outcome());
                return;
            }
            CancelFn c;
            try {
                // An operation may call done from another thread, more than once, or not at all
                // after a cancel; fire keeps the first outcome.
                c = start([step](Outcome out) { step->fire(std::move(out)); });
            } catch (...) {
                // A start that throws becomes a failed outcome, so the awaiting coroutine meets it
                // as a result and not as an exception.
                step->fire(Outcome::fail(std::current_exception()));
                return;
            }
            step->set_cancel(std::move(c));
        },
        asio::use_awaitable);
    slot->leave(step);
    // Runs the cancel hook after a normal end too, so hooks given to a step must bear being called
    // once the operation is over.
    step->release();
    co_return o;
}


// Reports when the timer runs out and says nothing when cancelled; an aborted sleep ends through
// the outcome that Step::abort fires.
CancelFn sleep_on(const ExecutorRef& ex, double seconds, const Done& done) {
    return ex->call_later(seconds, [done] { done(Outcome::of(Value())); });
}

}  // namespace

TaskThreads& result_io_threads() {
    // Made on first use and not deleted, so no destructor runs for it at process exit while one of
    // its threads may still be storing a result.
    static auto* t = new TaskThreads("ResultQueueIO", 4);
    return *t;
}

double result_queue_time_scale() { return g_time_scale.load(std::memory_order_relaxed); }
// Also moves the request expiry, which is kept elsewhere: a scale of 0.5 makes it 15 seconds. A
// running sweep keeps the pause it worked out when it started.
void set_result_queue_time_scale(double s) {
    g_time_scale.store(s, std::memory_order_relaxed);
    set_request_expiry_seconds(30.0 * s);
}

// ---- state ------------------------------------------------------------------------------------

namespace {
// Shared by the future's list, the timeout timer and the cancel hook. Whichever sets finished
// first, under the mutex, owns done; the others see the flag and return, so done is called at most
// once.
struct Waiter {
    Done done;
    CancelFn timer;
    ExecutorRef exec;  // the waiter's loop: kept while its timer may run
    bool finished = false;  // guarded by the queue's mutex
};

// What a submitter may wait on: settled once (a result or an error); every
// waiter is told, and each wait ends on its own.
struct FutureEntry {
    int state = 0;  // 0 unsettled, 1 resolved, 2 failed
    Outcome outcome;
    std::list<std::shared_ptr<Waiter>> waiters;
};

// seq is the request's key in the order map; both records are made in submit and removed in
// erase_request_locked, so the two maps hold the same ids.
struct Entry {
    std::shared_ptr<AsyncRequest> req;
    std::uint64_t seq = 0;
    HostRef origin;
};

// A submitter waiting for room. Its request is already registered, so its status can be asked and
// it can expire while it waits here.
struct Putter {
    std::uint64_t ticket = 0;
    std::shared_ptr<AsyncRequest> req;
    Done done;
};

// A worker waiting for a request. The ticket lets its cancel hook find it again, and a ticket that
// is no longer listed means that a request was handed over.
struct Getter {
    std::uint64_t ticket = 0;
    AsyncResultQueue::Taker taker;
};

// Known by its token and not by its connection, as the same connection may be added more than
// once.
struct Client {
    std::uint64_t token = 0;
    Value ws;
    HostRef loop;
};

// Calls made after the mutex is released: waiters told, submitters admitted,
// takers handed their request, old host values dropped.
struct After {
    std::vector<std::pair<Done, Outcome>> calls;
    std::vector<CancelFn> cancels;
    std::vector<std::pair<AsyncResultQueue::Taker, std::shared_ptr<AsyncRequest>>> hand;
    std::vector<Value> trash;
    std::vector<std::shared_ptr<AsyncRequest>> admitted;
    // Timers are stopped first, then takers get their requests, then waiters and submitters are
    // told. admitted is left filled, because take_or_wait logs those requests afterwards and
    // erase_request_locked parks requests there to outlive the lock. An After is declared ahead of
    // the lock guard, so whatever is left in it is released after the unlock.
    void run() {
        for (auto& c : cancels)
            if (c) c();
        for (auto& [t, r] : hand) t(r);
        for (auto& [d, o] : calls)
            if (d) d(std::move(o));
        cancels.clear();
        hand.clear();
        calls.clear();
        trash.clear();
    }
};
}  // namespace

struct AsyncResultQueue::Impl {
    std::shared_ptr<ResultQueueHost> host;
    // Zero or a negative number means no limit.
    std::int64_t max_size = 1000;

    mutable std::mutex mu;
    // Finds a request by its id. The map has no order of its own, so listings and the sweep walk
    // the order map below.
    std::unordered_map<std::string, Entry> reg;
    std::map<std::uint64_t, std::string> order;  // registry order
    std::uint64_t seq = 0;
    // Requests no worker has taken yet. A taker waits only when this is empty and new requests go
    // to waiting takers first, so pending and getters are not both filled.
    std::deque<std::shared_ptr<AsyncRequest>> pending;
    std::list<Putter> putters;
    std::list<Getter> getters;
    std::uint64_t ticket = 0;
    // Finished requests waiting for the processor, oldest first.
    std::deque<std::shared_ptr<AsyncRequest>> completion;
    std::unordered_map<std::string, std::shared_ptr<FutureEntry>> futures;
    ResultQueueCounters counters;
    // Tells the first sample, which sets the average outright, from later ones, which are blended
    // in.
    std::int64_t avg_samples = 0;

    bool running = false;
    bool stopped = false;  // stopped and not started since: nothing will make room
    // Raised by start and by the stop of a running queue, so a background task can tell that it
    // belongs to an earlier start even when running is true again.
    std::uint64_t gen = 0;
    std::optional<std::string> webhook_url, storage_path;
    bool storage_enabled = false;
    Value stream;
    HostRef stream_loop;
    std::list<Client> clients;
    std::uint64_t client_token = 0;

    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<StepSlot> proc_slot, sweep_slot;
    // Set only while the processor is parked with nothing to do; quick_pass_locked reads that as
    // leave to deliver in its place.
    Done idle_waiter;  // the processor waiting for work
    std::map<std::uint64_t, int> live;  // running background tasks per start
    // Pairs a generation with a callback that is called once no background task of an earlier
    // generation is left.
    std::vector<std::pair<std::uint64_t, Done>> stop_waiters;

    bool full_locked() const { return max_size > 0 && static_cast<std::int64_t>(pending.size()) >= max_size; }

    // A request for the workers: to a waiting taker, else into the queue.
    void enqueue_locked(const std::shared_ptr<AsyncRequest>& r, After& a, bool front = false) {
        // Getters are served in the order they came. A request handed over this way does not pass
        // through pending, so it takes up no room.
        if (!getters.empty()) {
            a.hand.emplace_back(std::move(getters.front().taker), r);
            getters.pop_front();
            return;
        }
        if (front) pending.push_front(r);
        else pending.push_back(r);
    }

    // Moves submitters waiting for room into the queue while there is room.
    void admit_locked(After& a) {
        // With a limit of 2, a take that leaves one request pending admits one submitter and the
        // loop stops at 2 again. Submitters are served oldest first, and each hears the id of its
        // request.
        while (!putters.empty() && !full_locked()) {
            Putter p = std::move(putters.front());
            putters.pop_front();
            enqueue_locked(p.req, a);
            a.admitted.push_back(p.req);
            a.calls.emplace_back(std::move(p.done), Outcome::of(p.req->get(&AsyncRequest::request_id)));
        }
    }

    void wake_processor_locked(After& a) {
        if (idle_waiter) a.calls.emplace_back(std::move(idle_waiter), Outcome::of(Value()));
        // Reset by hand, since a moved-from callable need not be empty, and a stale one would make
        // the processor look idle.
        idle_waiter = nullptr;
    }

    // Settles a request's future; its waiters are told after the unlock. A future
    // with waiters leaves the map with them (their waits end now).
    void settle_locked(const std::string& id, Outcome o, After& a, bool remove) {
        auto it = futures.find(id);
        if (it == futures.end()) return;
        auto fe = it->second;
        // The first settlement stands. mark_failed settles at once, so when the processor settles
        // the same request later it ends here or finds no future at all.
        if (fe->state != 0) return;
        fe->state = o.ok() ? 1 : 2;
        fe->outcome = o;
        const bool had_waiters = !fe->waiters.empty();
        for (auto& w : fe->waiters) {
            w->finished = true;
            a.cancels.push_back(std::move(w->timer));
            a.calls.emplace_back(std::move(w->done), o);
        }
        fe->waiters.clear();
        // An unwatched future stays only when the caller asks for it, as mark_failed does, so that
        // a wait started later can still collect the error. A success may go at once, because
        // wait_for_result then reads the result from the registry.
        if (remove || had_waiters) futures.erase(it);
    }

    // Drops a future with its request: waiters still waiting hear that the id is gone.
    void drop_future_locked(const std::string& id, After& a) {
        auto it = futures.find(id);
        if (it == futures.end()) return;
        for (auto& w : it->second->waiters) {
            w->finished = true;
            a.cancels.push_back(std::move(w->timer));
            a.calls.emplace_back(std::move(w->done), Outcome::fail_with(ValueError("[=] Unknown request_id: " + id)));
        }
        futures.erase(it);
    }

    // Forgets the request in the registry, the order map and the futures, but not in pending or
    // completion, which hold references of their own. A worker can therefore still take a
    // forgotten request; complete then finds no such id and logs a warning.
    void erase_request_locked(const std::string& id, After& a) {
        auto it = reg.find(id);
        if (it == reg.end()) return;
        order.erase(it->second.seq);
        a.trash.emplace_back(it->second.origin ? Value(it->second.origin) : Value());
        a.admitted.push_back(std::move(it->second.req));  // released after the unlock
        reg.erase(it);
        drop_future_locked(id, a);
    }

    // The processor's pass for a finished request that needs none of the channels
    // that wait (callback, webhook, connections, file), made at once by the thread
    // that finished it while the processor is idle and has nothing queued: the
    // same counts, waiters and stream item, without a trip through the loop.
    // Called with the request's lock held.
    struct Quick {
        std::string id;
        bool ok = false;
        Value stream, ptime;
        HostRef stream_loop;
        ResultStreamItem item;
    };
    // Answers false before it has changed anything, so the caller can fall back to the completion
    // queue. When true, the counters and waiters are done and out holds what finish_quick needs
    // after the unlock.
    bool quick_pass_locked(const std::shared_ptr<AsyncRequest>& rp, After& a, Quick& out) {
        const AsyncRequest& r = *rp;
        // A filled completion queue refuses the quick pass too, or this request would overtake
        // those that finished before it.
        if (!running || !idle_waiter || !completion.empty() || !clients.empty() || !r.callback.is_none())
            return false;
        const bool ok = r.status == RequestStatus::COMPLETED;
        // Failures skip these three checks because deliver sends webhooks and stores files for
        // completed requests only.
        if (ok) {
            if (!r.webhook_url.is_none() && (!r.webhook_url.text() || !r.webhook_url.text()->empty())) return false;
            if (webhook_url && !webhook_url->empty()) return false;
            if (storage_enabled) return false;
        }
        if (!r.request_id.text()) return false;
        out.id = *r.request_id.text();
        out.ok = ok;
        if (ok) ++counters.total_completed;
        else ++counters.total_failed;
        settle_locked(out.id, ok ? Outcome::of(r.result)
                                 : Outcome::fail_with(PlainException(r.error.text() ? *r.error.text() : std::string())),
                      a, true);
        if (r.completed_at.is_number() && r.created_at.is_number())
            out.ptime = Value(r.completed_at.number() - r.created_at.number());
        // The stream and its loop are copied here and served by finish_quick, so the host is not
        // called while the locks are held.
        if (!stream.is_none()) {
            out.stream = stream;
            out.stream_loop = stream_loop;
            out.item.request_id = r.request_id;
            out.item.result = ok ? r.result : Value();
            out.item.error = r.error;
            out.item.completed_at = r.completed_at;
        }
        return true;
    }

    // Must run without the mutex and after After::run, which keeps deliver's order: waiters first,
    // then the stream, then the log line.
    void finish_quick(const Quick& qk) {
        if (!qk.stream.is_none()) host->stream_put(qk.stream, qk.stream_loop, qk.item);
        if (log_on(20)) io::log_info(processed_line(qk.id, qk.ok, qk.ptime));
    }

    // Last act of a background task. Say start gave generation 1 and live {1: 2}, and stop raised
    // it to 2 and left a waiter for 2. The first task to end leaves {1: 1}, whose key 1 is below
    // 2; the second empties the map and the waiter is called. Had a restart added {3: 2}
    // meanwhile, its key 3 would not hold the waiter back.
    void task_ended(std::uint64_t g) {
        std::vector<Done> ready;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (--live[g] <= 0) live.erase(g);
            for (auto it = stop_waiters.begin(); it != stop_waiters.end();) {
                if (live.empty() || live.begin()->first >= it->first) {
                    ready.push_back(std::move(it->second));
                    it = stop_waiters.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Called after the unlock, as a waiter may call back into the queue, for example to start
        // it again.
        for (auto& d : ready) d(Outcome::of(Value()));
    }
};

AsyncResultQueue::AsyncResultQueue(std::shared_ptr<ResultQueueHost> host) : d_(std::make_unique<Impl>()) {
    d_->host = std::move(host);
}

// The loop is moved to a local, so this reference to it goes at the end of the body, before the
// rest of the state is destroyed.
AsyncResultQueue::~AsyncResultQueue() {
    // Host values go with the queue; nothing else runs now.
    std::shared_ptr<EventLoop> loop = std::move(d_->loop);
}

std::shared_ptr<AsyncResultQueue> AsyncResultQueue::create(std::int64_t max_size, std::int64_t cleanup_interval,
                                                           std::shared_ptr<ResultQueueHost> host) {
    // The queue has to be owned by a shared pointer from the start, since its cancel hooks, timers
    // and coroutines get hold of it through weak_from_this and shared_from_this.
    auto q = std::shared_ptr<AsyncResultQueue>(new AsyncResultQueue(std::move(host)));
    q->d_->max_size = max_size;
    q->cleanup_interval_ = cleanup_interval;
    return q;
}

// Makes the loop on first use and starts it unless the host is exiting. It takes the mutex, so it
// must not be called with the mutex held.
std::shared_ptr<EventLoop> AsyncResultQueue::loop() {
    std::shared_ptr<EventLoop> l;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        if (!d_->loop) d_->loop = std::make_shared<EventLoop>("ResultQueue");
        l = d_->loop;
    }
    if (!l->running() && !host_exiting()) l->start();
    return l;
}

bool AsyncResultQueue::running() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->running;
}

// ---- submission and hand-over --------------------------------------------------------------

CancelFn AsyncResultQueue::submit(SubmitArgs args, Done done) {
    // Has three ways out: with room, done gets the id before the call returns; without room, done
    // waits for admission and the hook returned withdraws the request; on a stopped queue without
    // room, done gets an error and nothing is registered.
    auto r = std::make_shared<AsyncRequest>();
    const std::string id = rnd::uuid4();
    r->request_id = Value(id);
    r->texts = args.texts;
    r->api_key = std::move(args.api_key);
    r->client_ip = std::move(args.client_ip);
    r->callback = std::move(args.callback);
    r->webhook_url = std::move(args.webhook_url);
    r->created_at = Value(wall_time());
    After a;
    bool queued = false, refused = false;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        // Submitters already waiting count as no room, so a newcomer cannot slip in ahead of them.
        const bool room = !d_->full_locked() && d_->putters.empty();
        // A stopped queue keeps what it holds for a restart, but no submitter
        // waits for room that only a restart could make.
        refused = !room && d_->stopped;
        if (!refused) {
            Entry e{r, ++d_->seq, std::move(args.origin)};
            d_->order.emplace(e.seq, id);
            d_->reg.emplace(id, std::move(e));
            d_->futures.emplace(id, std::make_shared<FutureEntry>());
            if (room) {
                d_->enqueue_locked(r, a);
                queued = true;
            } else {
                ticket = ++d_->ticket;
                d_->putters.push_back(Putter{ticket, r, std::move(done)});
            }
        }
    }
    if (refused) {
        // done was not moved into a putter on this path, so it can still be called here.
        done(Outcome::fail_with(std::runtime_error("Queue stopped")));
        return {};
    }
    // Runs before the submitter hears its id, so a waiting taker may be at work on the request by
    // then.
    a.run();
    if (!queued) {
        std::weak_ptr<AsyncResultQueue> weak = weak_from_this();
        // Withdraws a submitter still waiting for room and forgets its request; done is then not
        // called. The weak pointer keeps a forgotten hook from holding the queue alive.
        return [weak, ticket, id] {
            auto q = weak.lock();
            if (!q) return;
            After a2;
            {
                std::lock_guard<std::mutex> g(q->d_->mu);
                auto& ps = q->d_->putters;
                auto it = std::find_if(ps.begin(), ps.end(), [&](const Putter& p) { return p.ticket == ticket; });
                if (it == ps.end()) return;  // admitted already: the request stays queued
                a2.trash.emplace_back();
                ps.erase(it);
                q->d_->erase_request_locked(id, a2);
            }
            a2.run();
        };
    }
    if (debug_on()) io::log_debug("[=] Submitted request " + id + ": " + shortened(value_str(args.texts)));
    done(Outcome::of(Value(id)));
    return {};
}

std::shared_ptr<AsyncRequest> AsyncResultQueue::take_or_wait(Taker taker, CancelFn* cancel) {
    // Returns a request at once and drops the taker, or returns null and keeps the taker until
    // enqueue_locked serves it. cancel is written only in the second case.
    std::shared_ptr<AsyncRequest> r;
    After a;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        if (!d_->pending.empty()) {
            r = std::move(d_->pending.front());
            d_->pending.pop_front();
            // The take has just made room, so a waiting submitter moves up under the same lock,
            // before a newcomer can claim the place.
            d_->admit_locked(a);
        } else {
            ticket = ++d_->ticket;
            d_->getters.push_back(Getter{ticket, std::move(taker)});
        }
    }
    a.run();
    for (auto& p : a.admitted)
        if (debug_on())
            io::log_debug("[=] Submitted request " + *p->get(&AsyncRequest::request_id).text() + ": " +
                          shortened(value_str(p->get(&AsyncRequest::texts))));
    if (!r && cancel) {
        std::weak_ptr<AsyncResultQueue> weak = weak_from_this();
        *cancel = [weak, ticket] {
            auto q = weak.lock();
            if (!q) return;
            // Declared before the lock guard, so the taker is destroyed after the unlock.
            AsyncResultQueue::Taker gone;
            std::lock_guard<std::mutex> g(q->d_->mu);
            auto& gs = q->d_->getters;
            auto it = std::find_if(gs.begin(), gs.end(), [&](const Getter& x) { return x.ticket == ticket; });
            // A taker no longer listed has been given a request already; cancelling then changes
            // nothing and the taker must deal with that request.
            if (it != gs.end()) {
                gone = std::move(it->taker);
                gs.erase(it);
            }
        };
    }
    return r;
}

CancelFn AsyncResultQueue::get_pending(Taker taker) {
    CancelFn cancel;
    // Passes a copy of the taker, because the original is still needed when a request is there at
    // once.
    auto r = take_or_wait(taker, &cancel);
    if (r) {
        taker(r);
        return {};
    }
    return cancel;
}

void AsyncResultQueue::put_back(const std::shared_ptr<AsyncRequest>& r) {
    After a;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        // Goes to the front so the request keeps its turn. The limit is not checked, so pending
        // may exceed max_size for a while; full_locked compares with >= and admits nobody until it
        // has shrunk. The status is left as it is, and begin_processing accepts PENDING only.
        d_->enqueue_locked(r, a, true);
    }
    a.run();
}

bool AsyncResultQueue::begin_processing(const std::shared_ptr<AsyncRequest>& r) {
    std::lock_guard<std::mutex> g(d_->mu);
    std::lock_guard<std::mutex> rl(r->lock.m);
    // False tells the worker to leave the request: it may have expired or failed while it sat in
    // pending, since neither takes it out of there.
    if (r->status != RequestStatus::PENDING) return false;
    r->status = RequestStatus::PROCESSING;
    return true;
}

// ---- completion and failure -------------------------------------------------------------------

void AsyncResultQueue::complete(const std::string& id, Value result) {
    After a;
    Impl::Quick qk;
    double pt = 0;
    bool found = false, changed = false, quick = false;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        auto it = d_->reg.find(id);
        if (it != d_->reg.end()) {
            found = true;
            auto& r = *it->second.req;
            // The end time is read before the request's lock is taken, so waiting for that lock
            // does not lengthen the measured time.
            const double now = wall_time();
            std::lock_guard<std::mutex> rl(r.lock.m);
            // A result that comes after a timeout or failure is dropped without a word; the status
            // the waiters have heard of stands.
            if (!terminal(r.status)) {
                const double created = r.created_at.number("created_at");
                changed = true;
                r.status = RequestStatus::COMPLETED;
                // Swapped rather than assigned, so the old value leaves with the local result and
                // is destroyed after the unlock.
                std::swap(r.result, result);
                a.trash.push_back(std::move(r.completed_at));
                r.completed_at = Value(now);
                pt = now - created;
                auto& c = d_->counters;
                // A moving average that gives the newest time a tenth of the weight: after an
                // average of 2.0 s, a request of 4.0 s gives 0.4 + 1.8 = 2.2 s.
                c.avg_processing_time = d_->avg_samples++ == 0 ? pt : 0.1 * pt + 0.9 * c.avg_processing_time;
                quick = d_->quick_pass_locked(it->second.req, a, qk);
                if (!quick) {
                    // The processor is woken under the same lock as the push, so it cannot park
                    // itself between the two.
                    d_->completion.push_back(it->second.req);
                    d_->wake_processor_locked(a);
                }
            }
        }
    }
    a.trash.push_back(std::move(result));
    if (!found) {
        io::log_warning("[=] Request " + id + " not found");
        return;
    }
    if (changed && debug_on()) io::log_debug("[=] Request " + id + " completed in " + two_decimals(pt) + "s");
    a.run();
    if (quick) d_->finish_quick(qk);
}

void AsyncResultQueue::mark_failed(const std::string& id, const std::string& error) {
    After a;
    Impl::Quick qk;
    bool quick = false;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        auto it = d_->reg.find(id);
        // Stays true only for an id missing from the registry, where just a future could be left
        // to settle. A request that has already finished is not touched.
        bool settle = it == d_->reg.end();
        if (it != d_->reg.end()) {
            auto& r = *it->second.req;
            std::lock_guard<std::mutex> rl(r.lock.m);
            if (!terminal(r.status)) {
                r.status = RequestStatus::FAILED;
                a.trash.push_back(std::move(r.error));
                r.error = Value(error);
                a.trash.push_back(std::move(r.completed_at));
                r.completed_at = Value(wall_time());
                // The waiters hear of the failure at once, the other channels from the processor.
                d_->settle_locked(id, Outcome::fail_with(PlainException(error)), a, false);
                settle = false;
                // The future is settled by now, so the settle inside the quick pass has no effect;
                // it adds the failure count and the stream item.
                quick = d_->quick_pass_locked(it->second.req, a, qk);
                if (!quick) {
                    d_->completion.push_back(it->second.req);
                    d_->wake_processor_locked(a);
                }
            }
        }
        if (settle) d_->settle_locked(id, Outcome::fail_with(PlainException(error)), a, false);
    }
    a.run();
    if (quick) d_->finish_quick(qk);
}

// ---- waiting --------------------------------------------------------------------------------------

CancelFn AsyncResultQueue::wait_for_result(const std::string& id, double timeout, ExecutorRef waiter_exec, Done done) {
    // Answers at once when the outcome is known, or else registers a waiter that ends through the
    // result, the timeout or the returned cancel hook. done is called in the first two cases and
    // not after a cancel.
    auto w = std::make_shared<Waiter>();
    Outcome now;
    bool answered = true;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        auto fit = d_->futures.find(id);
        if (fit == d_->futures.end()) {
            auto it = d_->reg.find(id);
            // A future leaves the map once it has served its waiters, so a completed request
            // without one is answered from the registry.
            if (it != d_->reg.end() && it->second.req->get(&AsyncRequest::status) == RequestStatus::COMPLETED)
                now = Outcome::of(it->second.req->get(&AsyncRequest::result));
            else
                now = Outcome::fail_with(ValueError("[=] Unknown request_id: " + id));
        } else if (fit->second->state != 0) {
            now = fit->second->outcome;
            // The stored outcome has now been collected. A later wait for a completed request goes
            // to the registry.
            if (fit->second->waiters.empty()) d_->futures.erase(fit);
        } else if (timeout <= 0) {
            answered = false;  // the limit has passed already
        } else {
            w->done = std::move(done);
            fit->second->waiters.push_back(w);
            answered = false;
        }
    }
    if (answered) {
        done(std::move(now));
        return {};
    }
    std::weak_ptr<AsyncResultQueue> weak = weak_from_this();
    // Fails the whole request and not just this wait, so a result that comes afterwards is ignored
    // by complete.
    auto on_timeout = [weak, id, w] {
        auto q = weak.lock();
        if (!q) return;
        Done d;
        {
            std::lock_guard<std::mutex> g(q->d_->mu);
            if (w->finished) return;
            // Claimed and taken off the list before mark_failed runs, or this waiter would be told
            // the general failure instead of its own TimeoutError.
            w->finished = true;
            d = std::move(w->done);
            auto fit = q->d_->futures.find(id);
            if (fit != q->d_->futures.end()) fit->second->waiters.remove(w);
        }
        // The other waiters of the request hear of the failure (never a cancellation).
        q->mark_failed(id, "Request timeout");
        {
            std::lock_guard<std::mutex> g(q->d_->mu);
            auto fit = q->d_->futures.find(id);
            // mark_failed keeps an unwatched future for a later wait; here the failure is being
            // told to this waiter, so the future can go.
            if (fit != q->d_->futures.end() && fit->second->waiters.empty()) q->d_->futures.erase(fit);
        }
        d(Outcome::fail_with(TimeoutError("")));
    };
    // A limit of zero or less takes the timeout path at once, without a timer. The waiter was not
    // put on the list, so removing it there does nothing.
    if (timeout <= 0) {
        w->done = std::move(done);
        on_timeout();
        return {};
    }
    // Holds on to the waiter's executor for as long as the waiter lives, since the timer runs on
    // it.
    w->exec = waiter_exec;
    // Set outside the mutex, so the request may be settled before the timer is stored in the
    // waiter. Nobody else could cancel it then, which is why finished is read again below and a
    // late timer is cancelled here.
    CancelFn timer = waiter_exec->call_later(timeout, on_timeout);
    bool late;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        late = w->finished;
        if (!late) w->timer = timer;
    }
    if (late && timer) timer();
    // Ends this wait alone: unlike a timeout it does not fail the request, and done is dropped
    // without being called.
    return [weak, id, w] {
        auto q = weak.lock();
        if (!q) return;
        CancelFn t;
        Done gone;
        {
            std::lock_guard<std::mutex> g(q->d_->mu);
            if (w->finished) return;
            w->finished = true;
            t = std::move(w->timer);
            gone = std::move(w->done);
            auto fit = q->d_->futures.find(id);
            if (fit != q->d_->futures.end()) {
                fit->second->waiters.remove(w);
                if (fit->second->waiters.empty()) q->d_->futures.erase(fit);
            }
        }
        if (t) t();
    };
}

// ---- reads ------------------------------------------------------------------------------------------

std::optional<RequestStatus> AsyncResultQueue::get_status(const std::string& id) const {
    std::lock_guard<std::mutex> g(d_->mu);
    auto it = d_->reg.find(id);
    if (it == d_->reg.end()) return std::nullopt;
    return it->second.req->get(&AsyncRequest::status);
}

// Empty both for an unknown id and for a request that has not completed; get_status tells the two
// apart.
std::optional<Value> AsyncResultQueue::get_result(const std::string& id) const {
    std::lock_guard<std::mutex> g(d_->mu);
    auto it = d_->reg.find(id);
    if (it == d_->reg.end()) return std::nullopt;
    std::lock_guard<std::mutex> rl(it->second.req->lock.m);
    if (it->second.req->status != RequestStatus::COMPLETED) return std::nullopt;
    return it->second.req->result;
}

ResultQueueCounters AsyncResultQueue::counters() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->counters;
}

ResultQueueMetrics AsyncResultQueue::get_metrics() const {
    ResultQueueMetrics m;
    std::lock_guard<std::mutex> g(d_->mu);
    static_cast<ResultQueueCounters&>(m) = d_->counters;
    m.pending_count = static_cast<std::int64_t>(d_->pending.size());
    m.completion_count = static_cast<std::int64_t>(d_->completion.size());
    m.total_requests = static_cast<std::int64_t>(d_->reg.size());
    // Counts by status over the whole registry, which differs from the queue lengths above: with a
    // limit of 2, two requests queued and one submitter waiting, pending_count is 2 but pending is
    // 3.
    for (auto& [id, e] : d_->reg) {
        switch (e.req->get(&AsyncRequest::status)) {
            case RequestStatus::PENDING: ++m.pending; break;
            case RequestStatus::PROCESSING: ++m.processing; break;
            case RequestStatus::COMPLETED: ++m.completed; break;
            case RequestStatus::FAILED: ++m.failed; break;
            case RequestStatus::TIMEOUT: ++m.timeout; break;
        }
    }
    return m;
}

std::vector<std::shared_ptr<AsyncRequest>> AsyncResultQueue::requests() const {
    std::lock_guard<std::mutex> g(d_->mu);
    std::vector<std::shared_ptr<AsyncRequest>> out;
    out.reserve(d_->order.size());
    // Walks the sequence numbers, so the list is in order of submission. at cannot miss, since the
    // two maps are changed together.
    for (auto& [s, id] : d_->order) out.push_back(d_->reg.at(id).req);
    return out;
}
std::vector<std::shared_ptr<AsyncRequest>> AsyncResultQueue::pending_requests() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return {d_->pending.begin(), d_->pending.end()};
}
std::vector<std::shared_ptr<AsyncRequest>> AsyncResultQueue::completion_requests() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return {d_->completion.begin(), d_->completion.end()};
}
std::vector<std::pair<std::string, std::string>> AsyncResultQueue::futures() const {
    std::lock_guard<std::mutex> g(d_->mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [s, id] : d_->order) {
        auto it = d_->futures.find(id);
        if (it == d_->futures.end()) continue;
        out.emplace_back(id, it->second->state == 0 ? "pending" : it->second->state == 1 ? "resolved" : "failed");
    }
    // Futures whose request is gone (a scheduled removal) come last.
    for (auto& [id, fe] : d_->futures)
        if (!d_->reg.count(id)) out.emplace_back(id, fe->state == 0 ? "pending" : fe->state == 1 ? "resolved" : "failed");
    return out;
}
std::vector<Value> AsyncResultQueue::websockets() const {
    std::lock_guard<std::mutex> g(d_->mu);
    std::vector<Value> out;
    for (auto& c : d_->clients) out.push_back(c.ws);
    return out;
}
Value AsyncResultQueue::stream_value() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->stream;
}
std::optional<std::string> AsyncResultQueue::webhook_url() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->webhook_url;
}
std::optional<std::string> AsyncResultQueue::storage_path() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->storage_path;
}
bool AsyncResultQueue::storage_enabled() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->storage_enabled;
}

void AsyncResultQueue::visit_host_refs(const std::function<void(const Value&)>& f) const {
    // Visited in place (a copy would share the references it reports); the
    // collector's visit calls nothing that could wait for these locks.
    std::lock_guard<std::mutex> g(d_->mu);
    std::unordered_map<const AsyncRequest*, long> own;  // the queue's own references to each record
    for (auto& r : d_->pending) ++own[r.get()];
    for (auto& r : d_->completion) ++own[r.get()];
    for (auto& [id, e] : d_->reg) {
        auto& r = *e.req;
        // The registry holds one reference and the two queues those counted in own: a request in
        // the registry and in pending has a count of 2 = 1 + 1 and is visited. A higher count
        // means someone else holds the record, so its values are not the queue's alone to report.
        // That also covers a request whose submitter still waits for room.
        if (e.req.use_count() != 1 + own[&r]) continue;  // a record the host or a worker holds too
        std::lock_guard<std::mutex> rl(r.lock.m);
        for (const Value* v : {&r.texts, &r.callback, &r.result, &r.api_key, &r.client_ip, &r.webhook_url}) f(*v);
    }
    for (auto& c : d_->clients) f(c.ws);
    f(d_->stream);
}

void AsyncResultQueue::clear_host_refs() {
    // Both lists are declared ahead of the lock, so the host values moved into them are dropped
    // after the unlock, when their destructors can do no harm to the held state.
    std::vector<Value> gone;
    std::list<Client> clients;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        for (auto& [id, e] : d_->reg) {
            auto& r = *e.req;
            std::lock_guard<std::mutex> rl(r.lock.m);
            for (Value* v : {&r.texts, &r.callback, &r.result, &r.api_key, &r.client_ip, &r.webhook_url})
                if (v->host()) gone.push_back(std::exchange(*v, Value()));
        }
        clients.swap(d_->clients);
        gone.push_back(std::exchange(d_->stream, Value()));
    }
}

// ---- lifecycle, processor and sweep ---------------------------------------------------------------

namespace {

asio::awaitable<void> run_processor(std::shared_ptr<AsyncResultQueue> q, AsyncResultQueue::Impl* d,
                                    std::shared_ptr<StepSlot> slot, std::uint64_t gen);
asio::awaitable<void> run_sweep(std::shared_ptr<AsyncResultQueue> q, AsyncResultQueue::Impl* d,
                                std::shared_ptr<StepSlot> slot, std::uint64_t gen);

}  // namespace

bool AsyncResultQueue::start(const std::optional<std::string>& webhook_url,
                             const std::optional<std::string>& storage_path, Value new_stream, HostRef stream_loop) {
    // Fetched before the lock, because loop takes the same mutex.
    auto l = loop();
    std::shared_ptr<StepSlot> ps, ss;
    std::uint64_t g;
    {
        std::lock_guard<std::mutex> lk(d_->mu);
        if (d_->running) return false;  // new_stream is dropped after the unlock
        d_->running = true;
        d_->stopped = false;
        d_->webhook_url = webhook_url;
        d_->storage_enabled = storage_path && !storage_path->empty();
        d_->storage_path = storage_path;
        // Without a new stream the one from before stays in use. The swap leaves the old pair in
        // the parameters, which go after the unlock.
        if (!new_stream.is_none()) {
            std::swap(d_->stream, new_stream);
            std::swap(d_->stream_loop, stream_loop);
        }
        g = ++d_->gen;
        ps = d_->proc_slot = std::make_shared<StepSlot>();
        ss = d_->sweep_slot = std::make_shared<StepSlot>();
        // Both tasks are counted before they are spawned, so a stop that follows right away knows
        // it has to wait for them.
        d_->live[g] += 2;
    }
    io::log_info("✅ AsyncResultQueue started");
    // The coroutines share ownership of the queue, which keeps the plain d_ pointer they are given
    // valid until they end.
    auto self = shared_from_this();
    asio::co_spawn(l->context(), run_sweep(self, d_.get(), ss, g), asio::detached);
    asio::co_spawn(l->context(), run_processor(self, d_.get(), ps, g), asio::detached);
    return true;
}

void AsyncResultQueue::stop(Done done) {
    // Requests in pending and completion are kept for the next start. done is called once the
    // background tasks of earlier starts have ended, which may be on the loop's thread.
    std::shared_ptr<StepSlot> ps, ss;
    After a;
    bool now;
    {
        std::lock_guard<std::mutex> lk(d_->mu);
        if (d_->running) {
            d_->running = false;
            ++d_->gen;
        }
        // Set even when the queue was not running, so submitters without room are refused from now
        // on.
        d_->stopped = true;
        ps = std::move(d_->proc_slot);
        ss = std::move(d_->sweep_slot);
        d_->wake_processor_locked(a);
        // Submitters still waiting for room: their requests never entered the queue.
        while (!d_->putters.empty()) {
            Putter p = std::move(d_->putters.front());
            d_->putters.pop_front();
            const std::string id = *p.req->get(&AsyncRequest::request_id).text();
            a.calls.emplace_back(std::move(p.done), Outcome::fail_with(std::runtime_error("Queue stopped")));
            d_->erase_request_locked(id, a);
        }
        const std::uint64_t g = d_->gen;
        // Checked and registered under one lock, so the last task cannot end unnoticed between the
        // two.
        now = d_->live.empty() || d_->live.begin()->first >= g;
        if (!now)
            d_->stop_waiters.emplace_back(g, [done](Outcome) {
                io::log_info("✅ AsyncResultQueue stopped");
                done(Outcome::of(Value()));
            });
    }
    // Closed after the unlock, since the abort runs cancel hooks. It ends the step each task is
    // waiting on, and the task then sees the closed slot and leaves.
    if (ps) ps->close();
    if (ss) ss->close();
    a.run();
    if (now) {
        io::log_info("✅ AsyncResultQueue stopped");
        done(Outcome::of(Value()));
    }
}

namespace {

bool still_running(AsyncResultQueue::Impl* d, std::uint64_t gen) {
    std::lock_guard<std::mutex> g(d->mu);
    return d->running && d->gen == gen;
}

// The delivery channels of one finished request, in their fixed order. False
// when the pass was abandoned (stop).
asio::awaitable<bool> deliver(std::shared_ptr<AsyncResultQueue> q, AsyncResultQueue::Impl* d,
                              std::shared_ptr<StepSlot> slot, std::shared_ptr<AsyncRequest> r) {
    Value id_v, result, error, callback, wurl, created, completed;
    RequestStatus status;
    {
        // Copies the fields in one go, so every channel works from the same state without holding
        // the lock across a wait.
        std::lock_guard<std::mutex> rl(r->lock.m);
        id_v = r->request_id;
        result = r->result;
        error = r->error;
        callback = r->callback;
        wurl = r->webhook_url;
        created = r->created_at;
        completed = r->completed_at;
        status = r->status;
    }
    const std::string id = id_v.text() ? *id_v.text() : value_str(id_v);
    HostRef origin;
    std::optional<std::string> queue_url;
    bool storage, have_clients;
    {
        std::lock_guard<std::mutex> g(d->mu);
        auto it = d->reg.find(id);
        // The origin stays empty when the request has been forgotten while it sat in completion.
        if (it != d->reg.end()) origin = it->second.origin;
    }
    // A request counts as delivered successfully only when it completed.
    const bool ok = status == RequestStatus::COMPLETED;
    {
        std::lock_guard<std::mutex> g(d->mu);
        if (ok) ++d->counters.total_completed;
        else ++d->counters.total_failed;
        if (!callback.is_none()) ++d->counters.total_callbacks;
    }
    if (!callback.is_none()) {
        // The pass waits for the callback before a success is settled, so waiters hear of the
        // result after the callback has ended. A callback that fails is logged and does not hold
        // up the other channels.
        Outcome o = co_await await_step(slot, [&](Done dn) {
            return d->host->run_callback(callback, origin, id_v, ok ? result : Value(), error, std::move(dn));
        });
        if (slot->is_closed()) co_return false;
        if (o.ok()) {
            if (debug_on()) io::log_debug("[=] Callback executed for " + id);
        } else {
            io::log_error("[=] Callback failed for " + id + ": " + error_text(o.error));
        }
    }
    {
        After a;
        {
            std::lock_guard<std::mutex> g(d->mu);
            // Every failure fails the waiters, whatever its text.
            Outcome o = ok ? Outcome::of(result)
                           : Outcome::fail_with(PlainException(error.text() ? *error.text() : value_str(error)));
            d->settle_locked(id, std::move(o), a, true);
            queue_url = d->webhook_url;
            storage = d->storage_enabled;
        }
        a.run();
    }
    // Webhook: the request's own address, else the queue's; successes only.
    if (!wurl.is_none() && !wurl.text()) throw TypeError("url must be str, not " + wurl.kind());
    // An empty address on the request counts as none: with "" on the request and an address on the
    // queue, the queue's is used.
    std::string url = wurl.text() && !wurl.text()->empty() ? *wurl.text() : queue_url.value_or("");
    if (ok && !url.empty()) {
        WebhookPayload p;
        p.request_id = id_v;
        p.result = result;
        p.timestamp = completed;
        co_await await_step(slot, [&](Done dn) { return q->send_webhook(url, p, std::move(dn)); });
        if (slot->is_closed()) co_return false;
        std::lock_guard<std::mutex> g(d->mu);
        // Counts webhooks attempted, whatever the answer was, since send_webhook reports success
        // in either case.
        ++d->counters.total_webhooks;
    }
    {
        std::lock_guard<std::mutex> g(d->mu);
        have_clients = !d->clients.empty();
    }
    const Value ptime = completed.is_number() && created.is_number() ? Value(completed.number() - created.number())
                                                                     : Value();
    if (have_clients) {
        ResultNotification n;
        n.request_id = id_v;
        n.result = ok ? result : Value();
        n.error = error;
        n.processing_time = ptime;
        // Converted once, so all connections are sent the same message object.
        Value msg = d->host->to_host(n);
        co_await await_step(slot, [&](Done dn) { return q->broadcast(msg, std::move(dn)); });
        if (slot->is_closed()) co_return false;
    }
    if (storage && ok) {
        // There is no cancel hook: once handed to the storage thread, the write goes on even if
        // stop ends the wait.
        co_await await_step(slot, [&](Done dn) -> CancelFn {
            q->store_result(id_v, result, r, std::move(dn));
            return {};
        });
        if (slot->is_closed()) co_return false;
    }
    Value stream;
    HostRef stream_loop;
    {
        // Read as late as this so that a stream created during the waits above still gets the
        // item.
        std::lock_guard<std::mutex> g(d->mu);
        stream = d->stream;
        stream_loop = d->stream_loop;
    }
    if (!stream.is_none()) {
        ResultStreamItem item;
        item.request_id = id_v;
        item.result = ok ? result : Value();
        item.error = error;
        item.completed_at = completed;
        d->host->stream_put(stream, stream_loop, item);
    }
    if (log_on(20)) io::log_info(processed_line(id, ok, ptime));
    co_return true;
}

asio::awaitable<void> run_processor(std::shared_ptr<AsyncResultQueue> q, AsyncResultQueue::Impl* d,
                                    std::shared_ptr<StepSlot> slot, std::uint64_t gen) {
    io::log_info("[=] Result processor started");
    auto ex = q->loop()->executor_ref();
    for (;;) {
        std::shared_ptr<AsyncRequest> r;
        {
            std::lock_guard<std::mutex> g(d->mu);
            if (!d->running || d->gen != gen) break;
            if (!d->completion.empty()) {
                r = std::move(d->completion.front());
                d->completion.pop_front();
            }
        }
        if (!r) {
            // Parks until complete, mark_failed, sweep_now or stop wakes it. The wake-up carries
            // no request; the loop goes round and looks at the queue again.
            Outcome o = co_await await_step(slot, [d](Done dn) -> CancelFn {
                bool now;
                {
                    std::lock_guard<std::mutex> g(d->mu);
                    // Looked at again under the lock that sets idle_waiter. A request finished
                    // since the check above found no waiter to wake, and without this second look
                    // it would lie there until the next one came.
                    now = !d->completion.empty() || !d->running;
                    if (!now) d->idle_waiter = dn;
                }
                if (now) dn(Outcome::of(Value()));
                return {};
            });
            if (slot->is_closed()) break;
            continue;
        }
        std::string failure;
        bool pause = false, go_on = true;
        try {
            go_on = co_await deliver(q, d, slot, std::move(r));
        } catch (const HostInterrupt&) {
            go_on = false;
        } catch (const std::exception&) {
            failure = error_text(std::current_exception());
            // The pause is only noted here, because a coroutine may not co_await inside a catch
            // handler.
            pause = true;
        }
        if (!go_on) break;
        if (pause) {
            io::log_error("[=] Result processor error: " + failure);
            // A short rest, so that a run of failing requests does not fill the log at full speed.
            // The failed request is not tried again.
            co_await await_step(slot, [&](Done dn) { return sleep_on(ex, 0.1 * result_queue_time_scale(), dn); });
            if (slot->is_closed()) break;
        }
    }
    {
        std::lock_guard<std::mutex> g(d->mu);
        d->idle_waiter = nullptr;
    }
    io::log_info("[=] Result processor stopped");
    d->task_ended(gen);
}

asio::awaitable<void> run_sweep(std::shared_ptr<AsyncResultQueue> q, AsyncResultQueue::Impl* d,
                                std::shared_ptr<StepSlot> slot, std::uint64_t gen) {
    auto ex = q->loop()->executor_ref();
    // A pause of at least 10 ms: an interval of zero must not spin the loop.
    const double pause = std::max(static_cast<double>(q->cleanup_interval()) * result_queue_time_scale(), 0.01);
    for (;;) {
        if (!still_running(d, gen)) break;
        // Sleeps before the first sweep, so nothing is expired sooner than one pause after the
        // start.
        co_await await_step(slot, [&](Done dn) { return sleep_on(ex, pause, dn); });
        if (slot->is_closed()) break;
        try {
            q->sweep_now();
        } catch (const std::exception&) {
            break;  // ends the sweep until the next start
        }
    }
    d->task_ended(gen);
}

}  // namespace

void AsyncResultQueue::sweep_now() {
    After a;
    std::size_t expired = 0;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        const double now = wall_time();
        std::vector<std::string> gone;
        // First pass: requests past their expiry become TIMEOUT. Their waiters are told directly,
        // and the request also goes to completion so that the processor serves the remaining
        // channels.
        for (auto& [s, id] : d_->order) {
            auto& r = *d_->reg.at(id).req;
            if (!r.is_expired()) continue;
            std::lock_guard<std::mutex> rl(r.lock.m);
            if (r.status != RequestStatus::PENDING && r.status != RequestStatus::PROCESSING) continue;
            r.status = RequestStatus::TIMEOUT;
            a.trash.push_back(std::move(r.completed_at));
            r.completed_at = Value(now);
            a.trash.push_back(std::move(r.error));
            r.error = Value(std::string("Request expired"));
            d_->completion.push_back(d_->reg.at(id).req);
            ++expired;
            d_->settle_locked(id, Outcome::fail_with(TimeoutError("Request " + id + " expired")), a, true);
        }
        if (expired) d_->wake_processor_locked(a);
        // Second pass: forgets requests that ended over an hour ago, scaled. Those just expired
        // carry the time now and so stay for another hour.
        const double cutoff = now - 3600.0 * result_queue_time_scale();
        for (auto& [s, id] : d_->order) {
            Value c = d_->reg.at(id).req->get(&AsyncRequest::completed_at);
            // Ids are copied out first, because erasing from the order map inside this loop would
            // invalidate the iterator it stands on.
            if (c.is_number() && c.number() < cutoff) gone.push_back(id);
            a.trash.push_back(std::move(c));
        }
        for (auto& id : gone) d_->erase_request_locked(id, a);
    }
    a.run();
    a.admitted.clear();
    if (expired) io::log_info("[=] Cleaned up " + std::to_string(expired) + " expired requests");
}

void AsyncResultQueue::when_stopped(Done done) {
    {
        std::lock_guard<std::mutex> g(d_->mu);
        if (d_->running) {
            // The stop of a running queue raises the generation by one, so this waits for the same
            // point as a waiter left by stop itself.
            d_->stop_waiters.emplace_back(d_->gen + 1, std::move(done));
            return;
        }
    }
    done(Outcome::of(Value()));
}

void AsyncResultQueue::cleanup_request(const std::string& id) {
    std::weak_ptr<AsyncResultQueue> weak = weak_from_this();
    // The scheduled removal keeps the queue alive until it has run.
    auto self = shared_from_this();
    // If the sweep has removed the request by then, the erase finds no such id and does nothing.
    loop()->executor_ref()->call_later(3600.0 * result_queue_time_scale(), [self, id] {
        After a;
        {
            std::lock_guard<std::mutex> g(self->d_->mu);
            self->d_->erase_request_locked(id, a);
        }
        a.run();
    });
}

// ---- channels ---------------------------------------------------------------------------------------

std::uint64_t AsyncResultQueue::add_websocket(Value connection, HostRef loop) {
    std::lock_guard<std::mutex> g(d_->mu);
    // Tokens count up from 1 and are not reused, so an old token cannot remove a newer connection.
    const std::uint64_t t = ++d_->client_token;
    d_->clients.push_back(Client{t, std::move(connection), std::move(loop)});
    return t;
}

void AsyncResultQueue::remove_websocket(std::uint64_t token) {
    std::list<Client> gone;
    std::lock_guard<std::mutex> g(d_->mu);
    auto& cs = d_->clients;
    auto it = std::find_if(cs.begin(), cs.end(), [&](const Client& c) { return c.token == token; });
    if (it != cs.end()) gone.splice(gone.end(), cs, it);
    // gone is dropped after the unlock (declared first)
}

namespace {

// The time one send_json may take before its connection counts as failed.
constexpr double kSendLimit = 5.0;

asio::awaitable<void> run_broadcast(std::shared_ptr<AsyncResultQueue> q, AsyncResultQueue::Impl* d,
                                    std::shared_ptr<StepSlot> slot, Value msg, Done done) {
    // A copy, so connections can come and go during the sends. One added meanwhile does not get
    // this message.
    std::vector<Client> walk;
    {
        std::lock_guard<std::mutex> g(d->mu);
        walk.assign(d->clients.begin(), d->clients.end());
    }
    auto ex = q->loop()->executor_ref();
    std::vector<std::uint64_t> failed;
    // Connections are served one after another, so three that do not answer hold the broadcast up
    // for 15 seconds at a scale of 1.
    for (auto& c : walk) {
        if (slot->is_closed()) break;
        Outcome o = co_await await_step(slot, [&](Done dn) -> CancelFn {
            // The send and the timer report to the same done and the step keeps whichever comes
            // first. The hook below then cancels both, which clears away the loser.
            CancelFn send = d->host->send_json(c.ws, c.loop, msg, dn);
            CancelFn timer = ex->call_later(kSendLimit * result_queue_time_scale(), [dn] {
                dn(Outcome::fail_with(TimeoutError("send_json took too long")));
            });
            return [send, timer] {
                if (timer) timer();
                if (send) send();
            };
        });
        // A send cancelled by the broadcast's own end counts as failed too.
        if (!o.ok()) failed.push_back(c.token);
    }
    if (!failed.empty()) {
        std::list<Client> gone;
        {
            std::lock_guard<std::mutex> g(d->mu);
            for (auto t : failed) {
                // Looked up again by token, as the connection may have been removed during the
                // sends.
                auto it = std::find_if(d->clients.begin(), d->clients.end(),
                                       [&](const Client& c) { return c.token == t; });
                if (it != d->clients.end()) gone.splice(gone.end(), d->clients, it);
            }
        }
    }
    // The copied connections are let go before done is called, so the caller does not find them
    // still held here.
    walk.clear();
    done(Outcome::of(Value()));
}

}  // namespace

CancelFn AsyncResultQueue::broadcast(Value message, Done done) {
    auto slot = std::make_shared<StepSlot>();
    asio::co_spawn(loop()->context(), run_broadcast(shared_from_this(), d_.get(), slot, std::move(message), std::move(done)),
                   asio::detached);
    // Closing the slot ends the send in progress and the walk; done is still called. deliver hands
    // this hook to its own step, so stopping the queue also ends a broadcast it waits for.
    return [slot] { slot->close(); };
}

void AsyncResultQueue::store_result(const Value& request_id, const Value& result,
                                    const std::shared_ptr<AsyncRequest>& r, Done done) {
    // Without a folder there is nothing to store. done gets a success here and also after a failed
    // write, which is only logged, so storage trouble does not stop a delivery.
    std::optional<std::string> folder = storage_path();
    if (!folder || folder->empty()) {
        done(Outcome::of(Value()));
        return;
    }
    // The task gets its own reference to the host, so it does not need the queue to be alive.
    auto host = d_->host;
    result_io_threads().post([host, folder, request_id, result, r, done] {
        try {
            if (!request_id.text()) throw TypeError("request_id must be str, not " + request_id.kind());
            const std::string& id = *request_id.text();
            // The id names a file in the folder, never a path elsewhere.
            if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
                id.find('\0') != std::string::npos)
                throw ValueError("request_id is not a file name: " + pyfmt::repr(std::string_view(id)));
            // Modes 0700 and 0600 keep the folder and its files to the owner. Folder "out" and id
            // "a1" give "out/a1.json", and a folder that ends in a slash gets no second one.
            files::make_dirs(*folder, 0700);
            const std::string path = *folder + (folder->back() == '/' ? "" : "/") + id + ".json";
            StoredResult rec;
            rec.request_id = request_id;
            {
                std::lock_guard<std::mutex> rl(r->lock.m);
                rec.text = r->texts;
                rec.created_at = r->created_at;
                rec.completed_at = r->completed_at;
            }
            rec.result = result;
            if (rec.completed_at.is_number() && rec.created_at.is_number())
                rec.processing_time = Value(rec.completed_at.number() - rec.created_at.number());
            const std::string text = host->json_text(rec, 2);  // encoded first: no empty file on failure
            files::write_atomic(path, text, 0600);
            if (debug_on()) io::log_debug("[=] Result stored: " + path);
        } catch (const HostInterrupt&) {
        } catch (const std::exception&) {
            io::log_error("[=] Storage failed: " + error_text(std::current_exception()));
        }
        done(Outcome::of(Value()));
    });
}

// A payload that cannot be encoded is logged and counts as done, while a host interrupt is passed
// on to the caller.
CancelFn AsyncResultQueue::send_webhook(const std::string& url, const WebhookPayload& payload, Done done) {
    std::string body;
    try {
        body = d_->host->json_text(payload);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        io::log_error("[=] Webhook error: " + error_text(std::current_exception()));
        done(Outcome::of(Value()));
        return {};
    }
    return send_webhook_text(url, std::move(body), std::move(done));
}

CancelFn AsyncResultQueue::send_webhook_text(const std::string& url, std::string body, Done done) {
    // Failed sends are logged and done gets a success whatever happened, so callers cannot learn
    // from it whether the webhook arrived.
    return webhook::post_json(url, std::move(body), 5.0 * result_queue_time_scale(), [url, done](Outcome o) {
        if (o.ok()) {
            // An answer without a numeric status is taken as 0 and so falls outside the 2xx range.
            const std::int64_t status = o.value.is_number() ? static_cast<std::int64_t>(o.value.number()) : 0;
            // Any 2xx answer is a delivery.
            if (status >= 200 && status < 300) {
                if (debug_on()) io::log_debug("[=] Webhook sent to " + webhook::shown_url(url));
            } else {
                io::log_warning("[=] Webhook failed: " + std::to_string(status));
            }
        } else {
            io::log_error("[=] Webhook error: " + error_text(o.error));
        }
        done(Outcome::of(Value()));
    });
}

Value AsyncResultQueue::stream(const std::function<Value()>& make, const HostRef& loop) {
    {
        std::lock_guard<std::mutex> g(d_->mu);
        if (!d_->stream.is_none()) return d_->stream;
    }
    // Called without the mutex, since make runs the caller's code. Two threads may both get here,
    // so the stream is checked again under the lock and the first one stored is returned to both.
    Value fresh = make();
    HostRef l = loop;
    std::lock_guard<std::mutex> g(d_->mu);
    if (d_->stream.is_none()) {
        std::swap(d_->stream, fresh);
        std::swap(d_->stream_loop, l);
    }
    return d_->stream;  // fresh (unused) is dropped after the unlock
}

}  // namespace vk
