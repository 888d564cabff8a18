/*
 * Sends JSON bodies by HTTP POST through one libcurl multi handle on a single background thread
 * and reports the response status or an error to a callback. post_json() fills a Transfer and
 * queues it with Driver::add(), which starts the thread on first use; the function it returns
 * queues an abort by id. run() takes both queues, drives the transfers and passes completed ones
 * to finish(). shown_url() is separate and masks the user part of a URL.
 */
#include "service/webhook.hpp"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/threads.hpp"

namespace vk::webhook {
namespace {

// Owns what libcurl reads or writes by pointer during a transfer: the body, the header list and
// the error buffer. It is held by unique_ptr, so these addresses stay the same as ownership moves
// from the queue to the live map and on to finish().
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url, body;
    long timeout_ms = 5000;
    Done done;
    char errbuf[CURL_ERROR_SIZE] = {0};
    ~Transfer() {
        // The easy handle goes first because it still refers to the header list.
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

// libcurl treats a count other than the one offered as a write error. Returning size * n, such as
// 1 * 500 = 500, drops the response body and lets the transfer go on.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The multi handle and its thread. Sends and aborts are handed over under the
// mutex and the thread is woken with curl_multi_wakeup; it owns every handle.
class Driver {
public:
    static Driver& get() {
        static Driver* d = new Driver();  // lives for the process: its thread may outlive static teardown
        return *d;
    }

    std::uint64_t add(std::unique_ptr<Transfer> t) {
        std::lock_guard<std::mutex> g(mu_);
        const std::uint64_t id = ++next_;
        incoming_.emplace_back(id, std::move(t));
        ensure_thread_locked();
        // A wakeup sent while the thread is not polling makes its next poll return at once, so the
        // new entry does not sit out the poll time.
        if (multi_) curl_multi_wakeup(multi_);
        return id;
    }
    void abort(std::uint64_t id) {
        std::lock_guard<std::mutex> g(mu_);
        aborts_.push_back(id);
        if (multi_) curl_multi_wakeup(multi_);
    }

private:
    Driver() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    // The caller holds mu_. multi_ is set before the thread exists and does not change afterwards,
    // so run() and start() read it without the lock.
    void ensure_thread_locked() {
        if (started_) return;
        started_ = true;
        multi_ = curl_multi_init();
        std::thread([this] { run(); }).detach();
    }

    void run() {
        set_thread_name("ResultWebhook");
        std::map<std::uint64_t, std::unique_ptr<Transfer>> live;
        // Leads from the handle libcurl reports back to the id in live. Both maps belong to this
        // thread alone and need no lock.
        std::map<CURL*, std::uint64_t> by_easy;
        for (;;) {
            std::deque<std::pair<std::uint64_t, std::unique_ptr<Transfer>>> in;
            std::deque<std::uint64_t> ab;
            {
                std::lock_guard<std::mutex> g(mu_);
                in.swap(incoming_);
                ab.swap(aborts_);
            }
            for (auto& [id, t] : in) {
                if (start(*t)) {
                    by_easy[t->easy] = id;
                    live.emplace(id, std::move(t));
                } else {
                    finish(std::move(t), CURLE_FAILED_INIT, 0);
                }
            }
            // Aborts follow the starts of the same batch but come before curl_multi_perform, so a
            // request added and aborted in one round is removed with nothing sent. The id of a
            // finished transfer is found nowhere and is ignored.
            for (auto id : ab) {
                auto it = live.find(id);
                if (it == live.end()) {
                    // Not started yet: it may still be in a later batch.
                    std::lock_guard<std::mutex> g(mu_);
                    for (auto i = incoming_.begin(); i != incoming_.end(); ++i)
                        if (i->first == id) {
                            incoming_.erase(i);
                            break;
                        }
                    continue;
                }
                // The handle has to leave the multi handle before the erase, since ~Transfer()
                // cleans it up.
                curl_multi_remove_handle(multi_, it->second->easy);
                by_easy.erase(it->second->easy);
                live.erase(it);  // done is dropped uncalled
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* e = msg->easy_handle;
                // Copied out now because msg is no longer valid once its handle is removed from
                // the multi handle.
                const CURLcode rc = msg->data.result;
                long status = 0;
                curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
                curl_multi_remove_handle(multi_, e);
                auto b = by_easy.find(e);
                if (b == by_easy.end()) continue;
                auto it = live.find(b->second);
                by_easy.erase(b);
                if (it == live.end()) continue;
                std::unique_ptr<Transfer> t = std::move(it->second);
                live.erase(it);
                finish(std::move(t), rc, status);
            }
            int numfds = 0;
            // Both times are upper limits in milliseconds; socket activity or a wakeup ends the
            // poll sooner.
            curl_multi_poll(multi_, nullptr, 0, live.empty() ? 60000 : 1000, &numfds);
        }
    }

    static bool start(Transfer& t) {
        t.easy = curl_easy_init();
        if (!t.easy) return false;
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
        // libcurl keeps only a pointer to the body. The explicit length lets it contain zero
        // bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        t.headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.timeout_ms);
        // Keeps libcurl from using signals for time-outs, which does not suit a process with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // A redirect is reported, not followed: a 302 answer gives the outcome 302.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy taken from the environment
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(e, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        return curl_multi_add_handle(Driver::get().multi_, e) == CURLM_OK;
    }

    // A completed exchange counts as a success whatever its status, so a 503 gives the value 503;
    // only transport errors fail. The error text is read before t.reset() frees its buffer. done
    // runs on the driver thread without mu_, so it may call post_json() or cancel, but a slow one
    // holds up the other transfers.
    static void finish(std::unique_ptr<Transfer> t, CURLcode rc, long status) {
        Done done = std::move(t->done);
        Outcome o;
        if (rc == CURLE_OK) {
            o = Outcome::of(Value(static_cast<std::int64_t>(status)));
        } else {
            std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(rc));
            o = Outcome::fail_with(std::runtime_error(text));
        }
        t.reset();
        if (done) done(std::move(o));
    }

    std::mutex mu_;
    bool started_ = false;
    CURLM* multi_ = nullptr;
    std::uint64_t next_ = 0;
    std::deque<std::pair<std::uint64_t, std::unique_ptr<Transfer>>> incoming_;
    std::deque<std::uint64_t> aborts_;
};

}  // namespace

// Replaces everything before the last '@' of the authority: for "u:p@h/x" start is 0, end is 5 and
// at is 3, giving "***@h/x". Without an '@' there, the URL comes back unchanged.
std::string shown_url(std::string_view url) {
    // The authority starts after "scheme://" (or at the start: the client takes
    // a URL without a scheme for http) and ends at the path, query or fragment.
    std::size_t start = 0;
    const auto sep = url.find("://");
    if (sep != std::string_view::npos && sep > 0) {
        auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        bool scheme = is_alpha(url[0]);
        for (std::size_t i = 1; scheme && i < sep; ++i) {
            const char c = url[i];
            scheme = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }
        if (scheme) start = sep + 3;
    }
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

CancelFn post_json(const std::string& url, std::string body, double timeout_seconds, Done done) {
    auto t = std::make_unique<Transfer>();
    t->url = url;
    t->body = std::move(body);
    // libcurl reads 0 as no time limit, so the result is at least 1: 2.5 seconds gives 2500, while
    // 0.0004 is cut to 0 and raised to 1.
    t->timeout_ms = std::max(1L, static_cast<long>(timeout_seconds * 1000.0));
    t->done = std::move(done);
    const std::uint64_t id = Driver::get().add(std::move(t));
    // Holds only the id, so it can be called after the transfer has ended. The abort is carried
    // out later on the driver thread, and done may still run if the transfer completes first.
    return [id] { Driver::get().abort(id); };
}

}  // namespace vk::webhook
