/*
 * Serves queued messages one at a time, with no dedicated worker thread: whichever thread calls
 * pump() while busy_ is clear does the serving. publish() puts an Item in heap_, or in putters_
 * while the queue is full, and keeps the publisher's answer in a Slot in pending_. pump() takes
 * the top item, dispatch() runs its handler, complete() delivers, retries or dead-letters, and
 * end_pass() clears busy_. mu_ guards the shared state and is released before handlers and
 * callbacks run; cur_ belongs to the pass that holds busy_. gen_ tells a late answer from one for
 * the current item.
 */
#include "service/message_queue.hpp"

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/value_text.hpp"

namespace vk {

// Gives ids, types and counts as text for logs, and also as keys: the handler lookup compares this
// form of a message's type with the name given to register_handler().
std::string value_text(const Value& v) {
    if (auto s = plain_str(v)) return *s;
    if (auto j = std::get_if<json>(&v.v)) return j->dump();
    return "<" + v.kind() + " object>";
}

// Adapts a plain function. done() is called before run() returns, so dispatch() finishes the
// message in the same pass; the empty CancelFn says that nothing is left to cancel.
MessageHandler sync_handler(std::function<Value(const std::shared_ptr<Message>&)> fn) {
    MessageHandler h;
    h.run = [fn = std::move(fn)](const std::shared_ptr<Message>& m, const HostRef&, const HostRef&, Done done) -> CancelFn {
        Outcome o;
        try {
            o = Outcome::of(fn(m));
        } catch (const std::exception&) {
            o = Outcome::fail(std::current_exception());
        }
        done(std::move(o));
        return {};
    };
    return h;
}

namespace {
bool debug_on() { return host_hooks().log_enabled && host_hooks().log_enabled(10); }
void flush_logs(std::vector<std::pair<io::Level, std::string>>& logs) {
    for (auto& [lvl, text] : logs) io::log(lvl, text);
    logs.clear();
}
// A bool counts as 0 or 1, so max_retries = true allows one retry. Other kinds throw TypeError.
std::int64_t int_field(const Value& v, const char* what) {
    if (auto p = std::get_if<std::int64_t>(&v.v)) return *p;
    if (auto p = std::get_if<bool>(&v.v)) return *p ? 1 : 0;
    throw TypeError(std::string("'") + what + "' must be an integer, not '" + v.kind() + "'");
}
}  // namespace

std::shared_ptr<AsyncMessageQueue> AsyncMessageQueue::create(std::int64_t max_size, std::int64_t dlq, double alpha,
                                                             ExecutorRef exec) {
    if (dlq < 0) throw ValueError("maxlen must be non-negative");
    return std::shared_ptr<AsyncMessageQueue>(new AsyncMessageQueue(max_size, dlq, alpha, std::move(exec)));
}

AsyncMessageQueue::AsyncMessageQueue(std::int64_t max_size, std::int64_t dlq, double alpha, ExecutorRef exec)
    : max_size_(max_size), dlq_max_(dlq), exec_(std::move(exec)), alpha_(alpha) {}

ExecutorRef AsyncMessageQueue::exec() const {
    std::lock_guard<std::mutex> g(mu_);
    return exec_;
}

void AsyncMessageQueue::adopt_executor(const ExecutorRef& e) {
    ExecutorRef cur = exec();
    // A live home loop is kept, so awaiting on a second loop does not move the queue.
    if (cur == e || (cur && cur->live())) return;
    bool repump;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (exec_ != cur) return;  // another caller moved it meanwhile
        exec_ = e;
        // Pumps posted to the closed loop will not run, so a running queue needs a new one for the
        // messages still in heap_.
        repump = running_;
    }
    if (repump) {
        auto self = shared_from_this();
        e->post([self] { self->pump(); });
    }
}
AsyncMessageQueue::~AsyncMessageQueue() = default;

void AsyncMessageQueue::register_handler(const std::string& type, MessageHandler h) {
    {
        // Declared before the guard and so destroyed after the unlock: releasing a host handler
        // can run host code, which may call back into the queue. The same order of declarations
        // recurs below for removed slots, withdrawn putters and dropped dead letters.
        MessageHandler old;
        std::lock_guard<std::mutex> g(mu_);
        auto& slot = handlers_[type];
        old = std::move(slot);
        slot = std::move(h);
    }
    io::log_info("[=] Registered handler for " + type);
}

bool AsyncMessageQueue::full_locked() const {
    // With max_size_ 2, two queued items make the queue full; zero or less means no bound. Items
    // in putters_ do not count.
    return max_size_ > 0 && static_cast<std::int64_t>(heap_.size()) >= max_size_;
}

void AsyncMessageQueue::push_locked(Item it) {
    heap_.push_back(std::move(it));
    std::push_heap(heap_.begin(), heap_.end(), ItemOrder{});
}

bool AsyncMessageQueue::ensure_started_locked(std::vector<std::string>& logs) {
    if (running_) return false;
    running_ = true;
    stop_pending_ = false;
    logs.push_back("[=] Async message queue worker started");
    return true;
}

void AsyncMessageQueue::start() {
    std::vector<std::string> logs;
    bool started;
    {
        std::lock_guard<std::mutex> g(mu_);
        started = ensure_started_locked(logs);
        if (!started && exec_) return;
    }
    ExecutorRef e = exec();
    if (!e) {
        // Used from C++ with no loop of its own yet: run a loop thread.
        auto loop = std::make_shared<EventLoop>("MessageQueue");
        std::lock_guard<std::mutex> g(mu_);
        // Asked again under the lock, since another thread may have set an executor meanwhile; the
        // loop made here is then dropped without being started.
        if (!exec_) {
            own_loop_ = loop;
            exec_ = loop->executor_ref();
        }
        e = exec_;
    }
    if (own_loop_) own_loop_->start();
    if (!started) return;
    for (auto& l : logs) io::log_info(l);
    auto self = shared_from_this();
    e->post([self] { self->pump(); });
}

// A handler that runs on an event loop that has closed never answers: a busy
// worker asks the bridge to fail such calls, so the next publisher does not wait
// behind them for ever.
void AsyncMessageQueue::reap_if_busy() {
    bool busy;
    {
        std::lock_guard<std::mutex> g(mu_);
        busy = busy_;
    }
    if (busy && host_hooks().reap_orphaned_calls) host_hooks().reap_orphaned_calls();
}

// Refusals answer through done() before returning. Otherwise done() moves into slot->deliver, and
// whoever sets slot->done first under mu_ decides the answer: the worker through deliver(), the
// time limit, finish_stop(), or the returned cancel function, which gives no answer.
CancelFn AsyncMessageQueue::publish(const std::shared_ptr<Message>& msg, Done done, HostRef origin,
                                    ExecutorRef waiter_exec, HostRef host_msg) {
    start();
    reap_if_busy();
    std::string id = value_text(msg->id), type = value_text(msg->type);
    // Reading the log level may run host code, where the host can hand its lock
    // to a thread that then waits for mu_: it is read before mu_ is taken.
    const bool debug = debug_on();
    std::vector<std::pair<io::Level, std::string>> logs;
    std::shared_ptr<Slot> slot;
    Putter admitted;
    bool put_now = false;
    std::uint64_t ticket = 0;
    double timeout = 0;
    try {
        std::unique_lock<std::mutex> lk(mu_);
        ++counter_;
        std::uint64_t my_counter = counter_;
        // Comes before the proper_trust() test, so a smoothed latency above 0.25 affects this very
        // message.
        if (stats_.avg_latency > 0.25) msg->degrade_trust();
        if (msg->is_expired()) {
            lk.unlock();
            std::string t = "[-] Message " + id + " already expired";
            io::log_warning(t);
            done(Outcome::fail_with(TimeoutError(t)));
            return {};
        }
        if (!msg->proper_trust()) {
            lk.unlock();
            done(Outcome::fail_with(Warning("[!] Message is not properly Trusted!")));
            return {};
        }
        // Converted before the slot exists: if either value is refused, no entry is left in
        // pending_ and done() is still here for the catch block.
        int prio = msg->priority.value();
        timeout = msg->timeout.number("timeout");
        Value timeout_value = msg->timeout;  // formatted only if a time-out is logged
        slot = std::make_shared<Slot>();
        // The key is a running number, not the id, so that two publications with the same id keep
        // separate entries.
        slot->seq = ++pending_seq_;
        slot->id = id;
        slot->msg = msg.get();
        // Weak, because pending_ owns the slot and the slot owns this closure: a strong pointer
        // would make the queue keep itself alive.
        std::weak_ptr<AsyncMessageQueue> weak = weak_from_this();
        slot->deliver = [weak, id, timeout_value, done = std::move(done)](Outcome o) {
            // Runs with mu_ released, as it takes it again to count the time-out. A cancellation
            // is passed on without a log line.
            if (!o.ok() && !is_cancelled_error(o.error)) {
                if (is_timeout_error(o.error)) {
                    if (auto q = weak.lock()) {
                        std::lock_guard<std::mutex> g(q->mu_);
                        ++q->stats_.messages_expired;
                    }
                    io::log_warning("[-] Message " + id + " timed out after " + value_text(timeout_value) + "s");
                } else {
                    io::log_error("[-] Error processing message " + id + ": " + error_text(o.error));
                }
            }
            done(std::move(o));
        };
        pending_.emplace(slot->seq, slot);
        if (debug)
            logs.emplace_back(io::Level::Debug, "[=] Publishing message " + id + " type=" + type +
                                                " priority=" + std::string(enum_name(*msg->priority.member)));
        Item it{prio, my_counter, msg, id, type, std::move(origin), {}, false, slot, std::move(host_msg)};
        // Room alone is not enough: a newcomer must not overtake publishers already waiting. With
        // max_size_ 2 and two items queued, a third goes to putters_ and gets a ticket; ticket 0
        // means the item was queued directly.
        if (!full_locked() && putters_.empty()) {
            push_locked(std::move(it));
            put_now = true;
        } else {
            ticket = ++putter_ticket_;
            putters_.push_back(Putter{std::move(it), slot, timeout, waiter_exec, {}, ticket});
        }
    } catch (const std::exception&) {
        done(Outcome::fail(std::current_exception()));
        return {};
    }
    flush_logs(logs);
    auto self = shared_from_this();
    // A publication that has to wait gets its time limit from after_put() once it is admitted; the
    // wait for room is not part of the timeout.
    if (put_now) {
        ExecutorRef e = waiter_exec ? waiter_exec : exec();
        if (e->in_thread() && e == exec()) {
            // Published on the queue's own loop thread: the worker serves the queue
            // right here (an idle worker takes this message at once; a busy one is
            // left alone). The time limit is armed only if the answer is not in yet.
            pump();
            bool answered;
            {
                std::lock_guard<std::mutex> g(mu_);
                answered = slot->done;
            }
            if (!answered) arm_timer(slot, timeout, e);
        } else {
            arm_timer(slot, timeout, e);
            e->post([self] { self->pump(); });
        }
    }
    std::weak_ptr<AsyncMessageQueue> weak = self;
    std::weak_ptr<Slot> wslot = slot;
    // Holds weak pointers, so keeping the function around does not extend the life of the queue or
    // the slot. A message already in heap_ keeps its place and can still be handled, but done() is
    // not called for it.
    return [weak, wslot, ticket] {
        auto q = weak.lock();
        auto s = wslot.lock();
        if (!q || !s) return;
        Putter withdrawn;
        std::shared_ptr<Slot> removed;
        CancelFn tc;
        {
            std::lock_guard<std::mutex> g(q->mu_);
            s->done = true;  // a queued message keeps its entry until the worker or stop removes it
            tc = std::move(s->timer_cancel);
            if (ticket) {
                auto it = std::find_if(q->putters_.begin(), q->putters_.end(),
                                       [&](const Putter& p) { return p.ticket == ticket; });
                if (it != q->putters_.end()) {
                    // Never queued: no worker will ever answer it, so the entry goes too.
                    withdrawn = std::move(*it);
                    q->putters_.erase(it);
                    auto pe = q->pending_.find(s->seq);
                    if (pe != q->pending_.end() && pe->second == s) {
                        removed = std::move(pe->second);
                        q->pending_.erase(pe);
                    }
                }
            }
        }
        if (tc) tc();
    };
}

// No Slot is made, so there is no time limit and no entry in pending_; complete() therefore hands
// the answer to the callback. `queued` reports that the message got in, not that it was handled.
CancelFn AsyncMessageQueue::publish_async(const std::shared_ptr<Message>& msg, Done queued, HostRef origin,
                                          Done cpp_callback, ExecutorRef pump_exec, HostRef host_msg) {
    start();
    reap_if_busy();
    Item it;
    std::uint64_t ticket = 0;
    bool put_now = false;
    try {
        it.priority = msg->priority.value();
        it.msg = msg;
        it.id = value_text(msg->id);
        it.type = value_text(msg->type);
        it.origin = std::move(origin);
        it.host_msg = std::move(host_msg);
        it.has_cpp_callback = static_cast<bool>(cpp_callback);
        it.cpp_callback = std::move(cpp_callback);
        std::lock_guard<std::mutex> g(mu_);
        it.counter = ++counter_;
        if (!full_locked() && putters_.empty()) {
            push_locked(std::move(it));
            put_now = true;
        } else {
            ticket = ++putter_ticket_;
            putters_.push_back(Putter{std::move(it), nullptr, 0, nullptr, std::move(queued), ticket});
        }
    } catch (const std::exception&) {
        queued(Outcome::fail(std::current_exception()));
        return {};
    }
    if (put_now) {
        auto self = shared_from_this();
        (pump_exec ? pump_exec : exec())->post([self] { self->pump(); });
        queued(Outcome::of(Value()));
        return {};
    }
    std::weak_ptr<AsyncMessageQueue> weak = weak_from_this();
    // Works while the item waits in putters_; once it is in heap_, the ticket is found nowhere and
    // nothing is withdrawn.
    return [weak, ticket] {
        auto q = weak.lock();
        if (!q) return;
        Putter withdrawn;
        std::lock_guard<std::mutex> g(q->mu_);
        auto it = std::find_if(q->putters_.begin(), q->putters_.end(),
                               [&](const Putter& p) { return p.ticket == ticket; });
        if (it != q->putters_.end()) {
            withdrawn = std::move(*it);
            q->putters_.erase(it);
        }
    };
}

// Called without mu_ for an item just moved from putters_ to heap_: a publish() starts its time
// limit now, a publish_async() learns that it was queued.
void AsyncMessageQueue::after_put(Putter& p) {
    if (p.slot) arm_timer(p.slot, p.timeout, p.waiter_exec ? p.waiter_exec : exec());
    else if (p.queued) p.queued(Outcome::of(Value()));
}

void AsyncMessageQueue::arm_timer(const std::shared_ptr<Slot>& slot, double timeout, const ExecutorRef& on) {
    // NaN, infinity and limits above 1e9 seconds arm no timer; zero or a negative limit becomes
    // 0.0 and is due at once.
    if (!std::isfinite(timeout) || timeout > 1e9) return;  // wait without a limit
    std::weak_ptr<AsyncMessageQueue> weak = weak_from_this();
    std::weak_ptr<Slot> wslot = slot;
    CancelFn c = on->call_later(std::max(0.0, timeout), [weak, wslot] {
        auto q = weak.lock();
        auto s = wslot.lock();
        if (!q || !s) return;
        Done d;
        std::shared_ptr<Slot> removed;
        {
            std::lock_guard<std::mutex> g(q->mu_);
            // The handler's answer may have come first; done is tested and set under the same
            // lock, so one of the two delivers.
            if (s->done) return;
            s->done = true;
            d = std::move(s->deliver);
            auto it = q->pending_.find(s->seq);
            if (it != q->pending_.end() && it->second == s) {
                removed = std::move(it->second);
                // With the entry gone, a later answer finds no slot: deliver() returns false and
                // complete() passes it to the message's callback instead.
                q->pending_.erase(it);
            }
        }
        if (d) d(Outcome::fail_with(TimeoutError("[-] Message " + s->id + " timed out")));
    });
    bool late;
    {
        std::lock_guard<std::mutex> g(mu_);
        // On another thread the answer may arrive between call_later() and this point. The timer
        // function was not yet stored in the slot then, so nobody else would cancel it.
        late = slot->done;
        if (!late) slot->timer_cancel = c;
    }
    if (late) c();
}

// False means no pending entry, which tells complete() to use the callback. A slot whose publisher
// cancelled still has its entry: it is removed, nothing is sent, and the result is true.
bool AsyncMessageQueue::deliver(const std::shared_ptr<Slot>& slot, const Outcome& o) {
    if (!slot) return false;
    std::shared_ptr<Slot> removed;
    Done d;
    CancelFn tc;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = pending_.find(slot->seq);
        if (it == pending_.end() || it->second != slot) return false;
        removed = std::move(it->second);
        pending_.erase(it);
        if (!slot->done) {
            slot->done = true;
            d = std::move(slot->deliver);
        }
        tc = std::move(slot->timer_cancel);
    }
    if (tc) tc();
    if (d) d(o);
    return true;
}

void AsyncMessageQueue::call_callback(const Item& it, const Outcome& o) {
    // A failing callback is a delivery error: logged, never a reason to run the
    // handler again.
    try {
        if (it.has_cpp_callback) {
            it.cpp_callback(o);
            return;
        }
        Value cb = it.msg->callback;
        // None, 0 and the empty string count as no callback, as false values do in Python.
        if (cb.is_none() || (cb.is_number() && cb.number() == 0) || (cb.text() && cb.text()->empty())) return;
        if (host_hooks().call_with_outcome) host_hooks().call_with_outcome(cb, o);
    } catch (const std::exception& e) {
        io::log_error("[-] Callback failed for " + it.type + ": " + e.what());
    }
}

// The worker. Setting busy_ under mu_ makes a second pump() return at once, so one item is in hand
// at a time. The loop goes on while handlers answer during the call; a handler that answers later
// calls pump() again from its done().
void AsyncMessageQueue::pump() {
    for (;;) {
        Item item;
        std::vector<Putter> admitted;
        bool host_plain = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (busy_ || !running_ || heap_.empty()) return;
            std::pop_heap(heap_.begin(), heap_.end(), ItemOrder{});
            item = std::move(heap_.back());
            heap_.pop_back();
            // Taking an item frees a place for the longest-waiting publisher: with max_size_ 2,
            // two queued and one waiting, the heap drops to 1 and is back at 2 here.
            while (!putters_.empty() && !full_locked()) {
                push_locked(putters_.front().item);
                admitted.push_back(std::move(putters_.front()));
                putters_.pop_front();
            }
            busy_ = true;
            // A new number for each item; done() functions made for earlier items no longer match.
            ++gen_;
            auto h = handlers_.find(item.type);
            host_plain = h != handlers_.end() && h->second.host_plain;
        }
        for (auto& p : admitted) after_put(p);
        admitted.clear();
        if (!host_plain || !host_hooks().with_host) {
            if (!dispatch(std::move(item))) return;
            continue;
        }
        // A run of plain host handlers: one GIL hold for up to 256 messages.
        bool waiting = false;
        host_hooks().with_host([&] {
            int n = 0;
            Item next = std::move(item);
            for (;;) {
                if (!dispatch(std::move(next))) {
                    waiting = true;
                    return;
                }
                // Back to the outer loop, which gives the GIL up between runs so that other host
                // threads get a turn.
                if (++n >= 256) return;
                std::vector<Putter> adm;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    if (busy_ || !running_ || heap_.empty()) return;
                    auto h = handlers_.find(heap_.front().type);
                    // The top is looked at before it is popped: an item for another kind of
                    // handler stays in place for the outer loop.
                    if (h == handlers_.end() || !h->second.host_plain) return;
                    std::pop_heap(heap_.begin(), heap_.end(), ItemOrder{});
                    next = std::move(heap_.back());
                    heap_.pop_back();
                    while (!putters_.empty() && !full_locked()) {
                        push_locked(putters_.front().item);
                        adm.push_back(std::move(putters_.front()));
                        putters_.pop_front();
                    }
                    busy_ = true;
                    ++gen_;
                }
                for (auto& p : adm) after_put(p);
            }
        });
        if (waiting) return;
    }
}

// Needs busy_ set by the caller. True means the pass is over and the caller may take the next
// item; false means the answer comes through the handler's done(), which continues the work
// itself.
bool AsyncMessageQueue::dispatch(Item item) {
    cur_ = std::move(item);
    const Item& it = cur_;
    try {
        if (debug_on())
            io::log_debug("[=] Worker picked up " + it.id + " (counter=" + std::to_string(it.counter) +
                      ", priority=" + std::to_string(it.priority) + ")");
        cur_start_ = wall_time();
        if (it.msg->is_expired()) {
            {
                std::lock_guard<std::mutex> g(mu_);
                ++stats_.messages_expired;
            }
            orphaned(it);
            end_pass();
            return true;
        }
        if (!it.msg->proper_trust()) {
            {
                std::lock_guard<std::mutex> g(mu_);
                ++stats_.messages_untrusted;
            }
            orphaned(it);
            end_pass();
            return true;
        }
        // A copy, so that replacing the handler during the call does not destroy the function
        // being run.
        MessageHandler h;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto f = handlers_.find(it.type);
            if (f != handlers_.end()) h = f->second;
        }
        if (!h.run) {
            io::log_warning("[-] No handler for message type: " + it.type);
            dead_letter_message(it.msg, "[!] No handler for " + it.type);
            deliver(it.slot, Outcome::fail_with(PlainException("No handler for " + it.type)));
            end_pass();
            return true;
        }
        std::uint64_t gen;
        {
            std::lock_guard<std::mutex> g(mu_);
            gen = gen_;
        }
        // The handler may finish on another thread before run() returns here, and
        // that thread then goes on with the next message: from the call on, this
        // pass touches only its own state and, under mu_, the current item's cancel
        // hook (for as long as the item is still the current one).
        struct Pass {
            std::mutex m;
            std::thread::id thread = std::this_thread::get_id();
            bool in_run = true;
            std::optional<Outcome> inline_outcome;  // done() called inside run(), on this thread
        };
        auto pass = std::make_shared<Pass>();
        std::weak_ptr<AsyncMessageQueue> weak = weak_from_this();
        Done done = [weak, gen, pass](Outcome o) {
            auto q = weak.lock();
            if (!q) return;
            {
                std::lock_guard<std::mutex> g(pass->m);
                // An answer given inside run() is recorded and handled below. Calling pump() from
                // here instead would nest one pass in another, and a long queue of plain handlers
                // would grow the stack.
                if (pass->in_run && pass->thread == std::this_thread::get_id()) {
                    pass->inline_outcome = std::move(o);
                    return;
                }
            }
            // Finished later: the worker continues on this thread.
            {
                std::lock_guard<std::mutex> g(q->mu_);
                // Example: the item was taken as generation 7. When the stop timer gives up on it,
                // gen_ becomes 8, and an answer that still carries 7 ends here.
                if (gen != q->gen_ || !q->busy_) return;  // the worker was cancelled meanwhile
                ++q->gen_;  // claims the current item against a concurrent stop
            }
            q->complete(std::move(o));
            // Clears busy_, without which the pump() below would return at once.
            q->end_pass();
            q->pump();
        };
        const std::shared_ptr<Message> msg = it.msg;  // run() must not see cur_ change under it
        const HostRef origin = it.origin, host_msg = it.host_msg;
        CancelFn cancel;
        std::optional<Outcome> now;
        try {
            cancel = h.run(msg, origin, host_msg, std::move(done));
        } catch (const std::exception&) {
            now = Outcome::fail(std::current_exception());
        }
        {
            std::lock_guard<std::mutex> g(pass->m);
            pass->in_run = false;
            if (pass->inline_outcome) now = std::move(pass->inline_outcome);
        }
        bool claimed = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            // If done() has already run on another thread, gen_ has moved on. The cancel function
            // is then dropped, as storing it would put it on the next item.
            if (gen_ == gen && busy_) {
                if (now) {
                    ++gen_;  // a late done() of this handler is ignored
                    claimed = true;
                } else {
                    cur_cancel_ = std::move(cancel);
                }
            }
        }
        if (claimed) {
            complete(std::move(*now));
            end_pass();
            return true;
        }
        return false;  // the handler finishes later (or already has, on another thread)
    } catch (const std::exception& e) {
        // The pass must still end, or busy_ would stay set and no message would be served again.
        log_pass_error(e);
        end_pass();
        return true;
    }
}

void AsyncMessageQueue::log_pass_error(const std::exception& e) {
    std::string tb = host_hooks().traceback_text ? host_hooks().traceback_text(std::current_exception()) : "";
    io::log_error(std::string("[-] Worker error: ") + e.what() + "\n" + tb);
}

void AsyncMessageQueue::complete(Outcome o) {
    CancelFn dropped;
    {
        std::lock_guard<std::mutex> g(mu_);
        dropped = std::move(cur_cancel_);
        cur_cancel_ = nullptr;
    }
    const Item& it = cur_;
    try {
        if (o.ok()) {
            update_stats(wall_time() - cur_start_, true);
            // No slot, as with publish_async(), or one that has already timed out: the answer goes
            // to the callback.
            if (!deliver(it.slot, o)) call_callback(it, o);
            return;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            ++stats_.messages_failed;
        }
        std::string text = error_text(o.error);
        std::string tb = host_hooks().traceback_text ? host_hooks().traceback_text(o.error) : "";
        io::log_error("[-] Handler failed for " + it.type + ": " + text + "\n" + tb);
        std::int64_t rc = int_field(it.msg->retry_count, "retry_count");
        std::int64_t mx = int_field(it.msg->max_retries, "max_retries");
        // With max_retries 3 and retry_count 0 the handler runs four times: failures at 0, 1 and 2
        // requeue the message, the one at 3 sends it to the dead letters.
        if (rc < mx) {
            bool requeued = false;
            {
                std::lock_guard<std::mutex> g(mu_);
                // The worker is the only consumer: a retry never waits for room. When
                // the queue is full the retry is given up and the message dead-lettered.
                if (!full_locked() && putters_.empty()) {
                    // Counted on the Message itself, so publishing the same object again starts
                    // from the count it has reached.
                    it.msg->retry_count = Value(rc + 1);
                    ++stats_.messages_retried;
                    // Copied, since end_pass() empties cur_. The slot goes along, so the publisher
                    // keeps waiting and its time limit, already running, covers the retries too.
                    Item again = it;
                    again.counter = ++counter_;
                    again.priority = it.msg->priority.value();
                    push_locked(std::move(again));
                    requeued = true;
                }
            }
            if (requeued) return;
        }
        dead_letter_message(it.msg, text);
        if (!deliver(it.slot, o)) call_callback(it, o);
    } catch (const std::exception& e) {
        log_pass_error(e);
    }
}

void AsyncMessageQueue::end_pass() {
    // cur_ is emptied before busy_ is cleared, because another thread may start its own pass and
    // fill cur_ straight after.
    Item done_item = std::move(cur_);
    cur_ = Item();
    bool stopping;
    {
        std::lock_guard<std::mutex> g(mu_);
        busy_ = false;
        stopping = stop_pending_;
    }
    if (stopping) finish_stop();
}

void AsyncMessageQueue::update_stats(double latency, bool success) {
    std::lock_guard<std::mutex> g(mu_);
    ++stats_.messages_processed;
    if (!success) ++stats_.messages_failed;
    double a = alpha_;
    // With alpha_ 0.2, an average of 0.1 and a latency of 0.6 the new average is 0.2 * 0.6 + 0.8 *
    // 0.1 = 0.2. complete() reports successes here and counts failed attempts itself.
    stats_.avg_latency = a * latency + (1 - a) * stats_.avg_latency;
}

void AsyncMessageQueue::dead_letter_message(const std::shared_ptr<Message>& msg, const std::string& error_text) {
    DeadLetterEntry dropped;
    std::string rc_text = value_text(msg->retry_count);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (dlq_max_ > 0) {
            DeadLetterEntry e{msg, error_text, wall_time(), std::nullopt};
            if (auto p = std::get_if<std::int64_t>(&msg->retry_count.v)) e.retry_count = *p;
            dlq_.push_back(std::move(e));
            if (static_cast<std::int64_t>(dlq_.size()) > dlq_max_) {
                dropped = std::move(dlq_.front());
                dlq_.pop_front();
            }
        }
    }
    io::log_error("[=] Message " + value_text(msg->id) + " sent to DLQ after " + rc_text + " retries");
}

void AsyncMessageQueue::orphaned(const Item& it) {
    std::string id = value_text(it.msg->id);
    io::log_warning("[=] Orphaned message " + id + " of type " + value_text(it.msg->type));
    DeadLetterEntry dropped;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (dlq_max_ > 0) {
            dlq_.push_back(DeadLetterEntry{it.msg, "Orphaned message - expired before processing", wall_time(), std::nullopt});
            if (static_cast<std::int64_t>(dlq_.size()) > dlq_max_) {
                dropped = std::move(dlq_.front());
                dlq_.pop_front();
            }
        }
    }
    deliver(it.slot, Outcome::fail_with(TimeoutError("Message " + id + " expired")));
}

void AsyncMessageQueue::handle_orphaned_message(const std::shared_ptr<Message>& msg) {
    // The publication of this very message, else the oldest one under its id.
    Item it;
    // A makeshift item with just msg and slot, which is what orphaned() reads. Without a match the
    // slot stays null and deliver() does nothing.
    it.msg = msg;
    std::string id = value_text(msg->id);
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [seq, s] : pending_)
            if (s->msg == msg.get()) {
                it.slot = s;
                break;
            }
        if (!it.slot)
            for (auto& [seq, s] : pending_)
                if (s->id == id) {
                    it.slot = s;
                    break;
                }
    }
    orphaned(it);
}

void AsyncMessageQueue::stop(double timeout, Done done) {
    io::log_info("[=] Stopping message queue...");
    auto self = shared_from_this();
    ExecutorRef e = exec();
    bool loop_live = e && e->live();
    {
        std::lock_guard<std::mutex> g(mu_);
        running_ = false;
        stop_waiters_.push_back(std::move(done));
        if (!loop_live) {
            // A handler on a closed loop will not answer, so there is nothing to wait for and the
            // stop is finished in this call.
            busy_ = false;
        }
    }
    if (!loop_live) return finish_stop();
    e->post([self, timeout, e] {
        bool busy;
        std::uint64_t gen;
        {
            std::lock_guard<std::mutex> g(self->mu_);
            busy = self->busy_;
            gen = self->gen_;
            // end_pass() sees this and calls finish_stop() when the message in hand is done; the
            // timer below is the other way out.
            if (busy) self->stop_pending_ = true;
        }
        if (!busy) return self->finish_stop();
        // 5.0 waits five seconds, a negative value becomes 0, and infinity or NaN becomes 1e9
        // seconds.
        double wait = std::max(0.0, std::isfinite(timeout) ? std::min(timeout, 1e9) : 1e9);
        CancelFn timer = e->call_later(wait, [self, gen] {
            CancelFn c;
            {
                std::lock_guard<std::mutex> g(self->mu_);
                if (!self->busy_ || self->gen_ != gen) return;
                ++self->gen_;  // a late answer of the cancelled handler is ignored
                self->busy_ = false;
                c = std::move(self->cur_cancel_);
                self->cur_cancel_ = nullptr;
            }
            if (c) c();
            io::log_info("[=] Worker task cancelled");
            Item dropped = std::move(self->cur_);
            self->cur_ = Item();
            self->finish_stop();
        });
        std::lock_guard<std::mutex> g(self->mu_);
        self->stop_timer_cancel_ = std::move(timer);  // guarded: finish_stop may run on the handler's thread
    });
}

// Takes everything out under mu_ first and calls it after the unlock, as the receivers may use the
// queue again. heap_ is left as it is: queued messages are served after the next start(), but
// their publishers have been answered by then, so those answers go to the callback.
void AsyncMessageQueue::finish_stop() {
    std::vector<std::shared_ptr<Slot>> slots;
    std::vector<Putter> putters;
    std::vector<Done> waiters;
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_pending_ = false;
        for (auto& [seq, s] : pending_) slots.push_back(s);  // in publication order
        pending_.clear();
        // Publishers still waiting for room are released too: their message was
        // never queued.
        for (auto& p : putters_) putters.push_back(std::move(p));
        putters_.clear();
        waiters.swap(stop_waiters_);
    }
    CancelFn stop_timer;
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_timer = std::move(stop_timer_cancel_);
        stop_timer_cancel_ = nullptr;
    }
    if (stop_timer) stop_timer();
    std::vector<Done> delivers;
    std::vector<CancelFn> timers;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& s : slots) {
            // A slot answered or cancelled in the meantime is skipped, so its publisher does not
            // get a second answer.
            if (!s->done) {
                s->done = true;
                delivers.push_back(std::move(s->deliver));
            }
            if (s->timer_cancel) timers.push_back(std::move(s->timer_cancel));
        }
    }
    for (auto& c : timers) c();
    auto stopped = [] { return Outcome::fail_with(std::runtime_error("Queue stopped")); };
    for (auto& d : delivers)
        if (d) d(stopped());
    for (auto& p : putters)
        if (p.queued) p.queued(stopped());
    io::log_info("[=] Async message queue stopped");
    // Last, so that a stop() caller resumes after the publishers have been released.
    for (auto& w : waiters)
        if (w) w(Outcome::of(Value()));
}

MessageQueueCounters AsyncMessageQueue::counters() const {
    std::lock_guard<std::mutex> g(mu_);
    return stats_;
}

MessageQueueStats AsyncMessageQueue::get_stats() const {
    std::lock_guard<std::mutex> g(mu_);
    MessageQueueStats s;
    static_cast<MessageQueueCounters&>(s) = stats_;
    // Counts publish() calls, those still waiting for room included, so it can exceed queue_size;
    // publish_async() adds to queue_size alone.
    s.pending_count = static_cast<std::int64_t>(pending_.size());
    s.queue_size = static_cast<std::int64_t>(heap_.size());
    s.dlq_size = static_cast<std::int64_t>(dlq_.size());
    s.is_running = running_;
    return s;
}

std::vector<DeadLetterEntry> AsyncMessageQueue::dead_letters() const {
    std::lock_guard<std::mutex> g(mu_);
    return {dlq_.begin(), dlq_.end()};
}

std::vector<QueuedItem> AsyncMessageQueue::queued_items() const {
    std::vector<Item> copy;
    {
        std::lock_guard<std::mutex> g(mu_);
        copy = heap_;
    }
    // A heap keeps its greatest item on top, so the arguments are swapped to get the serving
    // order.
    std::sort(copy.begin(), copy.end(), [](const Item& a, const Item& b) { return ItemOrder{}(b, a); });
    std::vector<QueuedItem> out;
    for (auto& it : copy) out.push_back(QueuedItem{it.priority, it.counter, it.msg});
    return out;
}

std::vector<std::string> AsyncMessageQueue::handler_types() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto& [k, v] : handlers_) out.push_back(k);
    return out;
}

std::vector<std::string> AsyncMessageQueue::pending_ids() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto& [seq, s] : pending_) out.push_back(s->id);
    return out;
}

void AsyncMessageQueue::visit_host_refs(const std::function<void(const HostRef&)>& f) const {
    // The collector may run on a thread that already holds mu_, where a blocking lock would hang.
    // Skipping the visit makes the handlers look used from outside, which just delays their
    // collection.
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    if (!lk) return;
    for (const auto& [type, h] : handlers_)
        if (h.host) f(h.host);
}

void AsyncMessageQueue::clear_handlers() {
    std::map<std::string, MessageHandler> dropped;
    std::lock_guard<std::mutex> g(mu_);
    dropped.swap(handlers_);
}

bool AsyncMessageQueue::running() const {
    std::lock_guard<std::mutex> g(mu_);
    return running_;
}
std::uint64_t AsyncMessageQueue::counter() const {
    std::lock_guard<std::mutex> g(mu_);
    return counter_;
}
double AsyncMessageQueue::alpha() const {
    std::lock_guard<std::mutex> g(mu_);
    return alpha_;
}
void AsyncMessageQueue::set_alpha(double a) {
    std::lock_guard<std::mutex> g(mu_);
    alpha_ = a;
}

}  // namespace vk
