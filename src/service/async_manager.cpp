// PipelineAsyncManager: construction, the level table, the locks, the request
// queue, the per-IP limiter table, the statistics and the default API key.
#include "service/async_manager.hpp"

#include <shared_mutex>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"

namespace vk::service {

// ---- ManagerLock ---------------------------------------------------------------------------------

bool ManagerLock::free_for_me_locked() const {
    // Reads count_ and owner_, so the caller must already hold mu_. A thread that holds a
    // non-reentrant lock is refused like any other.
    return count_ == 0 || (reentrant_ && owner_ == std::this_thread::get_id());
}

// Waits for the lock until the deadline, where time_point::max() means without end. False means
// the lock was not taken, and owner_ and count_ are then untouched.
bool ManagerLock::lock_until(Clock::time_point deadline, bool interruptible) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return free_for_me_locked(); };
    bool ok;
    if (interruptible) ok = interruptible_wait_until(cv_, lk, deadline, ready);
    else if (deadline == Clock::time_point::max()) {
        // A plain wait does no clock arithmetic, which the largest time point could overflow.
        cv_.wait(lk, ready);
        ok = true;
    } else {
        ok = cv_.wait_until(lk, deadline, ready);
    }
    if (!ok) return false;
    owner_ = std::this_thread::get_id();
    // Counts nested holds: a reentrant lock taken three times by its owner stands at 3 and needs
    // three unlocks.
    ++count_;
    return true;
}

bool ManagerLock::try_lock() {
    std::lock_guard lk(mu_);
    if (!free_for_me_locked()) return false;
    owner_ = std::this_thread::get_id();
    ++count_;
    return true;
}

void ManagerLock::unlock() {
    {
        std::lock_guard lk(mu_);
        // A reentrant lock can be released by its owner alone; a plain one by any thread, since
        // only the count is checked.
        if (reentrant_) {
            if (count_ == 0 || owner_ != std::this_thread::get_id())
                throw std::runtime_error("cannot release un-acquired lock");
        } else if (count_ == 0) {
            throw std::runtime_error("release unlocked lock");
        }
        // An inner release, say from 2 to 1, keeps the owner and wakes nobody; only the step to 0
        // frees the lock.
        if (--count_ > 0) return;
        owner_ = std::thread::id();
    }
    // Notified after mu_ is released, so the woken thread does not run straight into it. One
    // waiter is enough, as only one can take the lock.
    cv_.notify_one();
}

bool ManagerLock::locked() const {
    // The answer is a snapshot: another thread may take or release the lock before the caller acts
    // on it.
    std::lock_guard lk(mu_);
    return count_ > 0;
}

// ---- RequestQueue --------------------------------------------------------------------------------

bool RequestQueue::put_nowait(QueuedPredictRequest r) {
    {
        std::lock_guard lk(mu_);
        // A full queue refuses at once instead of waiting, and a maxsize_ of 0 refuses every
        // request.
        if (items_.size() >= maxsize_) return false;  // r is dropped after the unlock
        items_.push_back(std::move(r));
        // Counts requests accepted but not yet reported through task_done, whether queued or
        // already taken. After three puts and two gets, qsize is 1 and unfinished is 3.
        ++unfinished_;
    }
    cv_.notify_one();
    return true;
}

std::optional<QueuedPredictRequest> RequestQueue::get(double timeout) {
    std::unique_lock lk(mu_);
    // A zero or negative timeout gives a deadline of now, so get takes what is there or returns
    // empty-handed. A fixed deadline also keeps spurious wake-ups from lengthening the wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout > 0 ? timeout : 0));
    // Remembering the counter lets this call notice a wake_waiters made after it began, while
    // earlier ones do not cut its wait short.
    const std::uint64_t wakes = wakes_;
    // A waiter woken by wake_waiters still takes a request if there is one; the second emptiness
    // check covers a wake-up that brought none.
    if (!cv_.wait_until(lk, deadline, [&] { return !items_.empty() || wakes_ != wakes; }) || items_.empty())
        return std::nullopt;
    QueuedPredictRequest r = std::move(items_.front());
    items_.pop_front();
    return r;
}

void RequestQueue::wake_waiters() {
    {
        std::lock_guard lk(mu_);
        // Changed under mu_, so a waiter cannot miss it between testing its condition and going to
        // sleep.
        ++wakes_;
    }
    cv_.notify_all();
}

std::size_t RequestQueue::qsize() const {
    std::lock_guard lk(mu_);
    return items_.size();
}

std::size_t RequestQueue::unfinished() const {
    std::lock_guard lk(mu_);
    return unfinished_;
}

void RequestQueue::task_done() {
    std::lock_guard lk(mu_);
    // A surplus call is ignored, which keeps the unsigned count from wrapping round below 0.
    if (unfinished_ > 0) --unfinished_;
}

// ---- IpLimiterTable ------------------------------------------------------------------------------

std::shared_ptr<RateLimiter> IpLimiterTable::find(const std::string& ip) {
    auto it = index_.find(ip);
    if (it == index_.end()) return nullptr;
    // order_ runs from least to most recently used, so a hit moves to the back. splice relinks the
    // node without copying it, and the iterators held in index_ stay valid.
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
}

// Unlike find, leaves the order alone, so merely looking at a limiter does not save it from
// eviction.
std::shared_ptr<RateLimiter> IpLimiterTable::peek(const std::string& ip) const {
    auto it = index_.find(ip);
    return it == index_.end() ? nullptr : it->second->second;
}

void IpLimiterTable::put(const std::string& ip, std::shared_ptr<RateLimiter> l) {
    auto it = index_.find(ip);
    if (it != index_.end()) {
        // Replacing a limiter keeps the number of entries, so there is nothing to trim, but it
        // does count as a use.
        it->second->second = std::move(l);
        order_.splice(order_.end(), order_, it->second);
        return;
    }
    order_.emplace_back(ip, std::move(l));
    index_.emplace(ip, std::prev(order_.end()));
    // The newcomer sits at the back and the oldest goes first: with a bound of 2 and entries a, b,
    // putting c drops a.
    trim();
}

bool IpLimiterTable::erase(const std::string& ip) {
    auto it = index_.find(ip);
    if (it == index_.end()) return false;
    // The list node goes first because its iterator is read from the index entry, which the next
    // line destroys.
    order_.erase(it->second);
    index_.erase(it);
    return true;
}

void IpLimiterTable::clear() {
    order_.clear();
    index_.clear();
}

std::vector<IpLimiterTable::Item> IpLimiterTable::items() const { return {order_.begin(), order_.end()}; }

void IpLimiterTable::set_max_entries(std::size_t n) {
    // Lowering the bound evicts at once, from the least recently used end.
    max_ = n;
    trim();
}

void IpLimiterTable::trim() {
    while (order_.size() > max_ && !order_.empty()) {
        // The index entry is erased while the front node still exists, since the key is read from
        // that node.
        index_.erase(order_.front().first);
        order_.pop_front();
    }
}

// ---- construction --------------------------------------------------------------------------------

std::shared_ptr<SecurityConfig> AsyncManager::config_for_level(std::optional<SecurityLevel> level) {
    // Null tells own_config that no level was chosen, and it falls back to the record's defaults.
    // Fields a level does not set below, such as max_consecutive_failures for staging, also keep
    // those defaults.
    if (!level) return nullptr;
    auto c = std::make_shared<SecurityConfig>();
    switch (*level) {
        case SecurityLevel::DEVELOPMENT:
            c->require_api_key = false;
            c->rate_limit_requests = 1000;
            c->min_start_interval = 0;
            break;
        case SecurityLevel::STAGING:
            c->require_api_key = true;
            c->rate_limit_requests = 120;
            c->min_start_interval = 2.0;
            break;
        case SecurityLevel::PRODUCTION:
            c->require_api_key = true;
            c->rate_limit_requests = 60;
            c->min_start_interval = 5.0;
            c->max_consecutive_failures = 3;
            break;
        case SecurityLevel::HARDENED:
            c->require_api_key = true;
            c->rate_limit_requests = 30;
            c->min_start_interval = 10.0;
            c->max_consecutive_failures = 2;
            c->require_bootstrap_auth = true;
            break;
    }
    return c;
}

namespace {

// The manager's own configuration: a copy of the caller's record when one is
// given (at the hardened level bootstrap authentication stays required), else
// the level's, else the record's defaults.
std::shared_ptr<SecurityConfig> own_config(const ManagerOptions& o) {
    // A given record wins over the level's table: with a record, the staging level does not bring
    // in its 120 requests. Working on a copy means the change for the hardened level does not
    // reach the caller's record.
    if (o.config) {
        std::shared_ptr<SecurityConfig> c;
        {
            std::shared_lock lk(o.config->lists_lock.mu);  // the caller's lists may be edited meanwhile
            c = std::make_shared<SecurityConfig>(*o.config);
        }
        if (o.level == SecurityLevel::HARDENED) c->require_bootstrap_auth = true;
        return c;
    }
    if (auto c = AsyncManager::config_for_level(o.level)) return c;
    return std::make_shared<SecurityConfig>();
}

}  // namespace

// Members are initialised in the order the class declares them, so config must stay declared
// before the limiters and the key manager, which read their settings from it. The body then seeds
// the statistics, settles the default key and runs the start-up steps.
AsyncManager::AsyncManager(ManagerOptions o)
    : max_workers(o.max_workers),
      default_timeout(o.default_timeout),
      max_retries(o.max_retries),
      security_level(o.level),
      config(own_config(o)),
      rate_limiter(std::make_shared<RateLimiter>(config->rate_limit_requests)),
      admin_rate_limiter(std::make_shared<RateLimiter>(config->admin_rate_limit)),
      sanitizer(std::make_shared<InputSanitizer>()),
      api_key_manager(std::make_shared<ApiKeyManager>(config->api_key_rotation_days)),
      state_file(o.state_file) {
    // Seeded so that stats() lists these names before the first request. The counters start as
    // integers and the average as a float, a difference bump_stat preserves.
    for (const char* name : {"total_requests", "successful_requests", "failed_requests", "timed_out_requests"})
        stats_.put(name, Value(std::int64_t{0}));
    stats_.put("avg_response_time", Value(0.0));
    stats_.put("queue_size", Value(std::int64_t{0}));

    // When no key is required, none is generated and one passed in the options is not taken over.
    if (config->require_api_key) {
        // An empty key counts as none given, so one is generated instead.
        if (o.api_key && !o.api_key->empty()) {
            // The digest is taken before the move, which gives the key's text away.
            default_key_digest_ = digest_hex(o.api_key->view());
            default_api_key_ = std::move(*o.api_key);
        } else {
            json meta = json::object();
            meta["type"] = "default";
            Secret key = api_key_manager->generate_key(Value(std::move(meta)));
            // Set only for a key made here, which tells it apart from a default key the caller
            // supplied.
            generated_key_digest_ = digest_hex(key.view());
            default_key_digest_ = *generated_key_digest_;
            print_default_key_lines(key.view());
            default_api_key_ = std::move(key);
        }
    }
    // These steps run last, once the configuration, limiters, statistics and default key are in
    // place.
    load_state();
    check_audit_log();
    initialize_bootstrap_security();
}

void AsyncManager::print_default_key_lines(std::string_view key) {
    // The key itself goes to the caller only; the line shows which key it is.
    io::print("[🔑] Default API Key: " + digest_hex(key).substr(0, 8) +
              "... (SHA-256 prefix; the key is handed over as _default_api_key)");
    io::print("[!] Store this key securely - it won't be shown again!");
}

// ---- statistics ----------------------------------------------------------------------------------

std::vector<std::pair<std::string, Value>> AsyncManager::stats() {
    std::lock_guard lk(lock);
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // counting.
    return {stats_.begin(), stats_.end()};
}

void AsyncManager::bump_stat(const std::string& name) {
    std::lock_guard lk(lock);
    Value* v = stats_.find(name);
    // An unknown name starts at 0, so its first bump leaves 1.
    if (!v) v = &stats_.put(name, Value(std::int64_t{0}));
    // An integer is raised in place and stays one; any other value goes through number() and is
    // stored as a float, so 0.0 becomes 1.0.
    if (auto p = std::get_if<std::int64_t>(&v->v)) ++*p;
    else *v = Value(v->number(name.c_str()) + 1.0);
}

// ---- default API key -----------------------------------------------------------------------------

std::optional<std::string> AsyncManager::default_api_key() const {
    // The key is copied out under the mutex, so a concurrent set_default_api_key cannot replace it
    // halfway through the read.
    std::lock_guard lk(default_key_mu_);
    if (!default_api_key_) return std::nullopt;
    return std::string(default_api_key_->view());
}

void AsyncManager::set_default_api_key(std::optional<std::string> key) {
    // Declared before the guard, so it is destroyed after the guard: the former key is disposed of
    // once the mutex is free.
    std::optional<Secret> old;
    // Hashed before the mutex is taken, to keep the locked part short, and before the key is moved
    // from. The key and its digest then change together under one lock.
    std::string hex = key ? digest_hex(*key) : std::string();
    std::lock_guard lk(default_key_mu_);
    old.swap(default_api_key_);
    if (key) default_api_key_.emplace(std::move(*key));
    default_key_digest_ = std::move(hex);
}

// ---- per-IP limiters -----------------------------------------------------------------------------

std::shared_ptr<RateLimiter> AsyncManager::ip_limiter(const std::string& ip) {
    std::lock_guard lk(lock);
    // Lookup and building share one hold of the lock, so two threads meeting a new address at once
    // get the same limiter.
    return ip_limiters_.get_or_build(ip, [&] { return std::make_shared<RateLimiter>(config->rate_limit_requests); });
}

std::shared_ptr<RateLimiter> AsyncManager::ip_limiter_if_any(const std::string& ip) {
    std::lock_guard lk(lock);
    // Gives null when the address has no limiter, and neither creates one nor refreshes its place
    // in the eviction order.
    return ip_limiters_.peek(ip);
}

void AsyncManager::put_ip_limiter(const std::string& ip, std::shared_ptr<RateLimiter> l) {
    std::lock_guard lk(lock);
    ip_limiters_.put(ip, std::move(l));
}

bool AsyncManager::erase_ip_limiter(const std::string& ip) {
    std::lock_guard lk(lock);
    return ip_limiters_.erase(ip);
}

void AsyncManager::clear_ip_limiters() {
    std::lock_guard lk(lock);
    ip_limiters_.clear();
}

std::vector<IpLimiterTable::Item> AsyncManager::ip_limiters() {
    std::lock_guard lk(lock);
    return ip_limiters_.items();
}

std::size_t AsyncManager::ip_limiter_count() {
    std::lock_guard lk(lock);
    return ip_limiters_.size();
}

std::size_t AsyncManager::max_ip_limiters() {
    std::lock_guard lk(lock);
    return ip_limiters_.max_entries();
}

void AsyncManager::set_max_ip_limiters(std::size_t n) {
    // With a bound of 0, trim would drop each limiter as soon as put added it.
    if (n == 0) throw ValueError("the per-IP limiter bound must be at least 1");
    std::lock_guard lk(lock);
    ip_limiters_.set_max_entries(n);
}

std::string AsyncManager::digest_hex(std::string_view text) { return ApiKeyManager::to_hex(ApiKeyManager::digest(text)); }

}  // namespace vk::service
