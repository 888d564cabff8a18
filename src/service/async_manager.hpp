// PipelineAsyncManager, its security half: construction at one of four
// security levels, the saved IP lists and the audit log, the request guards
// (admin tokens with roles, IP block and allow lists, global, per-IP and admin
// rate limits, API keys), the bootstrap token and the administrative
// operations on keys, tokens and lists.
//
// Secrets: API keys, admin tokens and the bootstrap token are held only as the
// SHA-256 digest of their UTF-8 bytes (64 lowercase hexadecimal characters) and
// compared in constant time; a plain key or token exists only in a Secret on
// its way to the caller. Nothing here prints, logs or writes one.
//
// Files: the state file is replaced atomically with mode 0600, the audit log is
// appended one whole line per write (created 0600) and never read back, the
// bootstrap token file holds a digest (written atomically, 0600). A state or
// token file that another user owns, that group or others may write, or whose
// content is not what it must be, is refused when it is read.
//
// Threads: the guards run on their callers' threads. `lock` (re-entrant) guards
// the statistics and the look-up-or-build of a per-IP limiter; `task_lock`
// (plain) the task counter. No host code runs and no GIL is taken while any
// lock of this class is held.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/enums.hpp"
#include "core/fields.hpp"
#include "core/ordered_map.hpp"
#include "core/records.hpp"
#include "core/secret.hpp"
#include "core/text_map.hpp"
#include "core/value.hpp"
#include "guards/api_keys.hpp"
#include "guards/input_sanitizer.hpp"
#include "guards/rate_limiter.hpp"
#include "service/loop_future.hpp"

namespace vk {
class EventLoop;
}

namespace vk::service {

// A lock with the host's threading.RLock (reentrant) or threading.Lock
// semantics, shared by C++ code and host code.
class ManagerLock {
public:
    using Clock = std::chrono::steady_clock;
    explicit ManagerLock(bool reentrant) : reentrant_(reentrant) {}
    ManagerLock(const ManagerLock&) = delete;
    ManagerLock& operator=(const ManagerLock&) = delete;

    void lock() { lock_until(Clock::time_point::max(), false); }
    // Waits until `deadline` at most; `interruptible` waits end on a host
    // interrupt (Ctrl-C) with HostInterrupt. True when acquired.
    bool lock_until(Clock::time_point deadline, bool interruptible);
    bool try_lock();
    // RuntimeError as the host's locks raise it when the caller may not release.
    void unlock();
    bool locked() const;
    bool reentrant() const { return reentrant_; }

private:
    bool free_for_me_locked() const;

    const bool reentrant_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::thread::id owner_;
    std::int64_t count_ = 0;
};

struct AdminKeyRecord {
    AdminRole role = AdminRole::OPERATOR;
    NaiveLocalTime created_at;
    std::optional<std::string> created_by;  // the first 8 digest characters of the creating token

    static constexpr auto fields() {
        using R = AdminKeyRecord;
        return std::tuple{field("role", &R::role), field("created_at", &R::created_at),
                          field("created_by", &R::created_by)};
    }
};

// The details of an audit entry: members in order, or the host's own mapping
// when the host recorded the event itself.
struct AuditDetails {
    std::vector<std::pair<std::string, Value>> members;
    Value mapping;  // a host mapping, or none

    AuditDetails() = default;
    AuditDetails(std::initializer_list<std::pair<std::string, Value>> m) : members(m) {}
};

struct AuditEntry {
    std::string timestamp;  // local date and time, ISO 8601 without a zone
    std::string event;
    AuditDetails details;
    std::optional<std::string> ip;
};

// The host forms of host values found in audit details, installed by the
// binding: their JSON text (the host's errors for values JSON cannot hold) and
// their repr().
struct AuditHooks {
    std::string (*json)(const Value& v) = nullptr;
    std::string (*repr)(const Value& v) = nullptr;
};
void set_audit_hooks(const AuditHooks& h);

struct ApiKeyListing {
    std::string key_hash;  // the first 8 digest characters and "..."
    std::string created_at;
    std::optional<std::string> last_used;
    Value metadata;
    bool is_active = true;

    static constexpr auto fields() {
        using L = ApiKeyListing;
        return std::tuple{field("key_hash", &L::key_hash), field("created_at", &L::created_at),
                          field("last_used", &L::last_used), field("metadata", &L::metadata),
                          field("is_active", &L::is_active)};
    }
};

// A queued prediction request, as the queued prediction call puts it on the
// manager's request queue and the queue worker passes it on whole.
struct QueuedPredictRequest {
    std::string id;
    Value text, test_titles, label_map, rules, callback;
    Value X, y;  // features and labels of an advanced request, when the host's record holds them
    // The text road's work, decided when the request was queued (empty: decided at submission).
    std::function<CancelFn(Done)> text_road;
};

// The manager's bounded first-in first-out request queue. Values leave the
// queue before they are dropped, never under its mutex.
class RequestQueue {
public:
    explicit RequestQueue(std::size_t maxsize) : maxsize_(maxsize) {}
    // False when the queue is full.
    bool put_nowait(QueuedPredictRequest r);
    // The next request, waiting at most `timeout` seconds; a wake_waiters()
    // call ends the wait early (nothing taken).
    std::optional<QueuedPredictRequest> get(double timeout);
    void wake_waiters();
    std::size_t qsize() const;
    std::size_t maxsize() const { return maxsize_; }
    // Requests put and not yet handed over: waiting here, or taken by the
    // worker until its task_done() (called once the request's task is tracked,
    // or the request has been answered without one).
    std::size_t unfinished() const;
    void task_done();

private:
    const std::size_t maxsize_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<QueuedPredictRequest> items_;
    std::uint64_t wakes_ = 0;
    std::size_t unfinished_ = 0;
};

// The per-IP limiters: client IP text to its own limiter, the least recently
// used entry evicted beyond the bound. Callers hold the manager's `lock`.
class IpLimiterTable {
public:
    using Item = std::pair<std::string, std::shared_ptr<RateLimiter>>;
    explicit IpLimiterTable(std::size_t max_entries) : max_(max_entries) {}

    std::shared_ptr<RateLimiter> find(const std::string& ip);       // marks it used
    std::shared_ptr<RateLimiter> peek(const std::string& ip) const;  // leaves the order alone
    // The IP's limiter, built by `make` when it has none.
    template <class Make> std::shared_ptr<RateLimiter> get_or_build(const std::string& ip, Make&& make) {
        if (auto l = find(ip)) return l;
        auto l = make();
        put(ip, l);
        return l;
    }
    void put(const std::string& ip, std::shared_ptr<RateLimiter> l);
    bool erase(const std::string& ip);
    void clear();
    std::vector<Item> items() const;
    std::size_t size() const { return order_.size(); }
    std::size_t max_entries() const { return max_; }
    void set_max_entries(std::size_t n);

private:
    void trim();
    std::size_t max_;
    std::list<Item> order_;  // least recently used first
    std::unordered_map<std::string, std::list<Item>::iterator> index_;
};

struct ManagerOptions {
    std::shared_ptr<SecurityConfig> config;  // the caller's record, or null
    std::optional<SecurityLevel> level;      // empty: a value that is none of the four levels
    std::string state_file = "security_state.json";
    std::optional<Secret> api_key;
    std::int64_t max_workers = 4;
    double default_timeout = 30;
    std::int64_t max_retries = 3;
};

// A future the manager tracks: one of its own loop futures, or a host future
// (anything with cancel(), such as a concurrent.futures.Future).
struct TrackedFuture {
    std::shared_ptr<LoopFuture> native;
    Value host;
};

// One tracked task: work handed to the manager's loop and not yet seen finish.
struct TrackedTask {
    std::string id;
    TrackedFuture future;
    double created_at = 0;  // wall-clock seconds
    Value callback;
    double timeout = 30.0;
};

// Host collaborators of the lifecycle, installed by the binding.
struct LifecycleHooks {
    // Cancels a host future through its cancel(); takes the GIL itself.
    void (*cancel_host_future)(const Value& future) = nullptr;
};
void set_lifecycle_hooks(const LifecycleHooks& h);

// One of the manager's threads ("AsyncLoopThread", "QueueWorker",
// "HealthMonitor"), as the host sees it.
class ManagerThread {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~ManagerThread() = default;
    virtual const std::string& name() const = 0;
    virtual bool alive() const = 0;
    virtual bool is_current() const = 0;
    // Waits until the thread has ended or the deadline passed; Ctrl-C ends the
    // wait (HostInterrupt). True when it has ended.
    virtual bool wait_until(Clock::time_point deadline) = 0;
};

// What one start launched (defined with the lifecycle).
struct ManagerRun;

// The prediction roads' host collaborators (service/async_manager_predict.hpp).
class PredictPort;

// Which request guard refused a request (none: all passed).
enum class GuardRefusal { None, Ip, Rate, Auth };

class AsyncManager : public std::enable_shared_from_this<AsyncManager> {
public:
    static constexpr std::size_t kRequestQueueSize = 1000;
    static constexpr std::size_t kMaxIpLimiters = 10000;
    static constexpr std::int64_t kMaxAuditLog = 1000;
    static constexpr const char* kAuditLogFile = "security_audit.log";
    static constexpr const char* kBootstrapTokenFile = "bootstrap.token";

    // Construction, in order: settings, configuration, guards, state, the
    // default API key, the saved IP lists, the bootstrap token.
    explicit AsyncManager(ManagerOptions o);
    AsyncManager(const AsyncManager&) = delete;
    AsyncManager& operator=(const AsyncManager&) = delete;

    // A new configuration for a level (the level table); null for no level.
    static std::shared_ptr<SecurityConfig> config_for_level(std::optional<SecurityLevel> level);

    // ---- settings and state --------------------------------------------------------------
    const std::int64_t max_workers;
    const double default_timeout;
    const std::int64_t max_retries;
    const std::optional<SecurityLevel> security_level;
    const std::shared_ptr<SecurityConfig> config;
    const std::shared_ptr<RateLimiter> rate_limiter;
    const std::shared_ptr<RateLimiter> admin_rate_limiter;
    const std::shared_ptr<InputSanitizer> sanitizer;
    const std::shared_ptr<ApiKeyManager> api_key_manager;
    std::atomic<WrapperState> state{WrapperState::UNINITIALIZED};
    ManagerLock lock{true};
    ManagerLock task_lock{false};
    std::atomic<std::int64_t> task_counter{0};  // changed under task_lock, read without it
    RequestQueue request_queue{kRequestQueueSize};
    std::atomic<double> health_check_interval{30.0};
    std::atomic<double> last_heartbeat{0.0};
    std::atomic<std::int64_t> max_audit_log{kMaxAuditLog};
    const std::string state_file;
    const std::shared_ptr<TextMap<AdminKeyRecord>> admin_keys = std::make_shared<TextMap<AdminKeyRecord>>();
    std::atomic<double> last_start_time{0.0};
    std::atomic<std::int64_t> failed_starts{0};

    bool is_running() const { return state.load() == WrapperState::RUNNING; }

    // The statistics in order (under `lock`), and one counter's increment.
    std::vector<std::pair<std::string, Value>> stats();
    void bump_stat(const std::string& name);

    // ---- default API key ----------------------------------------------------------------
    std::optional<std::string> default_api_key() const;
    void set_default_api_key(std::optional<std::string> key);

    // ---- per-IP limiters (all under `lock`) ----------------------------------------------
    std::shared_ptr<RateLimiter> ip_limiter(const std::string& ip);  // look-up-or-build
    std::shared_ptr<RateLimiter> ip_limiter_if_any(const std::string& ip);
    void put_ip_limiter(const std::string& ip, std::shared_ptr<RateLimiter> l);
    bool erase_ip_limiter(const std::string& ip);
    void clear_ip_limiters();
    std::vector<IpLimiterTable::Item> ip_limiters();
    std::size_t ip_limiter_count();
    std::size_t max_ip_limiters();
    void set_max_ip_limiters(std::size_t n);

    // ---- state file and audit log ---------------------------------------------------------
    void load_state();
    void save_state();
    // SecurityError when something other than a private regular file of ours
    // stands at the audit log's name.
    void check_audit_log();
    void audit(std::string event, AuditDetails details, std::optional<std::string> ip = std::nullopt);
    std::vector<AuditEntry> audit_log() const;
    std::size_t audit_log_size() const;
    // The host values the audit entries hold (for the host's cycle collector),
    // visited under the log's mutex: f must not reach the host beyond visiting.
    template <class F> void visit_audit_values(F&& f) const {
        std::lock_guard lk(audit_mu_);
        for (const auto& e : audit_log_) {
            f(e.details.mapping);
            for (const auto& m : e.details.members) f(m.second);
        }
    }
    // Drops those host values (the entries stay, their host details empty).
    void drop_audit_values();

    // ---- request guards -------------------------------------------------------------------
    bool verify_admin(std::optional<std::string_view> admin_token, AdminRole required = AdminRole::ADMIN);
    bool is_admin_token(std::optional<std::string_view> api_key);
    bool check_ip_allowed(std::string_view client_ip, bool is_admin = false);
    static bool ip_in_list(std::string_view ip, const std::vector<std::string>& list);
    bool check_rate_limit(std::optional<std::string_view> client_ip, bool is_admin = false);
    bool authenticate(std::optional<std::string_view> api_key, std::optional<std::string_view> client_ip,
                      bool is_admin = false);
    // The four guards of one request in their order; the first refusal ends it.
    GuardRefusal guard_request(std::optional<std::string_view> api_key, std::optional<std::string_view> client_ip);

    // ---- bootstrap token ------------------------------------------------------------------
    void initialize_bootstrap_security();
    bool validate_bootstrap_token(std::optional<std::string_view> provided);
    Secret regenerate_bootstrap_token(std::optional<std::string_view> current_token,
                                      std::optional<std::string_view> admin_token);
    std::optional<std::string> bootstrap_token_hash() const;
    std::string bootstrap_token_file() const;
    void set_bootstrap_token_file(std::string path);
    // The first-time token, handed out once; nullopt afterwards.
    std::optional<Secret> take_bootstrap_token();

    // ---- administration -------------------------------------------------------------------
    Secret generate_api_key(Value metadata, std::optional<std::string_view> admin_token);
    bool revoke_api_key(std::string_view api_key, std::optional<std::string_view> admin_token);
    std::vector<ApiKeyListing> list_api_keys(std::optional<std::string_view> admin_token);
    Secret create_admin_token(AdminRole role, std::optional<std::string_view> admin_token);
    void revoke_admin_token(std::string_view token, std::optional<std::string_view> admin_token);
    std::vector<AuditEntry> get_audit_log(std::int64_t limit, std::optional<std::string_view> admin_token);
    void add_allowed_ip(const std::string& ip, std::optional<std::string_view> admin_token);
    void remove_allowed_ip(const std::string& ip, std::optional<std::string_view> admin_token);
    void block_ip(const std::string& ip, std::optional<std::string_view> admin_token);
    void unblock_ip(const std::string& ip, std::optional<std::string_view> admin_token);

    // SHA-256 of a text as 64 lowercase hexadecimal characters.
    static std::string digest_hex(std::string_view text);

    // ---- lifecycle: start, threads, health and stop (async_manager_run.cpp) ---------------
    static constexpr double kStartTimeout = 5.0;
    static constexpr double kStopTimeout = 10.0;
    // Breaker cool-down: seconds after which an open breaker lets one start try.
    std::atomic<double> breaker_cooldown{60.0};
    // Seconds over which a start samples the processor load.
    std::atomic<double> cpu_sample_seconds{1.0};

    // Brings the manager to RUNNING; false when refused or failed. Blocks for
    // the processor sample (1 s) and the loop's start; call without the GIL.
    bool start(double timeout = kStartTimeout, std::optional<std::string> method = std::nullopt,
               std::optional<std::string_view> bootstrap_token = std::nullopt);
    // The resource checks and the launch of the three threads; throws on failure.
    void start_with_limits(double timeout, const std::optional<std::string>& method);
    // Brings the manager to STOPPED (true); call without the GIL.
    bool stop(double timeout = kStopTimeout, bool force = false);
    // Launch another "QueueWorker" (serving with `method`) or "HealthMonitor"
    // thread for the current run, replacing the reference held; RuntimeError
    // without a run.
    void start_queue_worker(const std::optional<std::string>& method);
    void start_health_monitor();
    // The finaliser: a forced stop unless UNINITIALIZED or STOPPED; never throws.
    void finalize() noexcept;

    // Task tracking: ids "[=] task_N" from the counter shared with request ids.
    std::string add_task(TrackedFuture future, double timeout);
    void remove_task(const std::string& task_id);
    std::vector<TrackedTask> pending_tasks();  // a snapshot in table order
    std::size_t pending_task_count();
    // AsyncManagerStats in key order.
    std::vector<std::pair<std::string, Value>> get_stats();
    // Waits until no task is tracked and the request queue is empty (true), or timeout.
    bool wait_for_idle(double timeout = 30.0);
    // One health check and, from it, the recovery of a loop that died while RUNNING.
    void check_health();
    void recover();

    // The event loop of the current run while it runs, else null.
    std::shared_ptr<EventLoop> loop() const;
    // None without a loop, else whether it runs.
    std::optional<bool> loop_running() const;
    // Hands work to the loop: `begin(done)` runs on the loop thread and returns
    // the work's cancel hook; the future gets the outcome. RuntimeError "[-]
    // Event loop not available" when no loop runs.
    std::shared_ptr<LoopFuture> submit_to_loop(std::function<CancelFn(Done)> begin);
    std::shared_ptr<ManagerThread> loop_thread() const;
    std::shared_ptr<ManagerThread> queue_worker() const;
    std::shared_ptr<ManagerThread> health_thread() const;
    // A new request was queued or left the queue, a task ended: idle waiters re-test.
    void notify_activity();

    // The queue worker's hand-over of one queued request (with the prediction
    // entry points); runs on the "QueueWorker" thread.
    void submit_request(QueuedPredictRequest request, const std::optional<std::string>& method);

    // ---- prediction entry points (async_manager_predict.cpp) ------------------------------
    // One successful request: "successful_requests" + 1 and the running mean
    // "avg_response_time" (0.1 x elapsed + 0.9 x the previous value), under `lock`.
    void record_success(double elapsed);
    // The host collaborators of the prediction roads (installed by the binding).
    void set_predict_port(std::shared_ptr<PredictPort> p);
    std::shared_ptr<PredictPort> predict_port() const;

private:
    std::optional<AdminKeyRecord> admin_record(std::string_view token);
    std::optional<AdminKeyRecord> admin_record_of(const std::string& digest_hex);
    bool authenticate_digest(std::optional<std::string_view> api_key, const KeyDigest& d,
                             std::optional<std::string_view> client_ip);
    void print_default_key_lines(std::string_view key);

    // The default API key and whether it is the generated, registered one.
    mutable std::mutex default_key_mu_;
    std::optional<Secret> default_api_key_;
    std::string default_key_digest_;  // of default_api_key_, when set
    std::optional<std::string> generated_key_digest_;

    IpLimiterTable ip_limiters_{kMaxIpLimiters};  // under `lock`

    OrderedMap<Value> stats_;  // under `lock`

    mutable std::mutex audit_mu_;
    std::deque<AuditEntry> audit_log_;

    std::mutex save_mu_;  // one state-file save at a time

    mutable std::mutex bootstrap_mu_;  // the token file and digest change together
    std::optional<std::string> bootstrap_hash_;
    std::string bootstrap_file_ = kBootstrapTokenFile;
    std::optional<Secret> first_bootstrap_token_;

    // ---- lifecycle --------------------------------------------------------------------------
    bool start_inner(double timeout, std::optional<std::string> method,
                     std::optional<std::string_view> bootstrap_token, bool trusted_restart);
    void launch(double timeout, const std::optional<std::string>& method, bool trusted);
    void finish_stop(const std::shared_ptr<ManagerRun>& run);
    void ensure_exit_hook();
    std::shared_ptr<ManagerRun> current_run() const;
    void queue_worker_body(const std::shared_ptr<ManagerRun>& run, const std::optional<std::string>& method);
    void health_monitor_body(const std::shared_ptr<ManagerRun>& run);
    void set_stat(const std::string& name, Value v);

    mutable std::mutex run_mu_;  // the pointer below; what it points at has its own guards
    std::shared_ptr<ManagerRun> run_;
    std::thread::id stopping_thread_;  // under `lock`, while STOPPING
    std::atomic<std::uint64_t> stops_{0};  // stops begun: a start under way gives up its waits
    double breaker_opened_at_ = 0;     // under `lock`: when the breaker last refused or let a try through

    OrderedMap<TrackedTask> tasks_;  // under `task_lock`

    // Wakes the manager's waits: the health sleep, the stop's end for a
    // waiting start, the idle wait, the loop-start wait.
    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    std::uint64_t activity_ = 0;  // under wake_mu_
    std::shared_ptr<void> exit_token_;

    mutable std::mutex port_mu_;  // the pointer below
    std::shared_ptr<PredictPort> port_;
};

}  // namespace vk::service
