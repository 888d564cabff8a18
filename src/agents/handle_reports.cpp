// The handlers of a peer's failure report and trust update.
#include <algorithm>
#include <cmath>

#include "agents/handlers.hpp"
#include "core/clock.hpp"

namespace vk::agents {

namespace {
constexpr std::size_t kReportKeys = 10000;
constexpr double kReportWindow = 60.0;
}  // namespace

bool ReportWindow::counts(const std::string& reporter, const std::string& failed, double now) {
    // The separator keeps pairs apart that would otherwise join alike, such as "ab" with "c" and
    // "a" with "bc".
    const std::string key = reporter + "\x1f" + failed;
    std::lock_guard lk(mu_);
    auto it = last_.find(key);
    // A repeat does not renew the stored time: of reports at 0, 40 and 70 seconds, the first and
    // the third count.
    if (it != last_.end() && now - it->second < kReportWindow) return false;
    // Expired pairs are dropped only when the map is full. If none has expired, the new report is
    // not counted and no remembered pair is pushed out.
    if (last_.size() >= kReportKeys)
        std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kReportWindow; });
    if (last_.size() >= kReportKeys) return false;
    last_[key] = now;
    return true;
}

bool handle_failure_report(Agent& a, AgentHost& host, ReportWindow& window, const FailureReport& r,
                           const Value& sender, const std::string& who) {
    bool trusted = false, counts = false;
    host.outside_host([&] {
        trusted = check_trust_level(a, sender, who, TrustLevel::STANDARD);
        // A reporter never lowers its own trust or this agent's.
        counts = trusted && !r.about_itself && window.counts(who, r.failed_text, wall_time());
    });
    if (!trusted) return false;
    if (counts) host.count_failure(r.failed);
    host.log_interaction(r.failed, "failure", Value(0),
                         {{"task_type", r.task_type}, {"reason", r.reason}, {"reported_by", sender}});
    return true;
}

TrustUpdate handle_trust_update(Agent& a, AgentHost& host, const Value& sender, const std::string& who,
                                const Value& target, const std::function<std::optional<double>()>& score) {
    bool trusted = false;
    host.outside_host([&] { trusted = check_trust_level(a, sender, who, TrustLevel::STANDARD); });
    if (!trusted) return TrustUpdate::Refused;
    const std::optional<double> v = score();
    // The finite test is needed for NaN, which both comparisons would let through; 0 and 1
    // themselves are accepted.
    if (!v || !std::isfinite(*v) || *v < 0.0 || *v > 1.0) return TrustUpdate::NotAScore;
    host.set_peer_trust(target, *v);
    return TrustUpdate::Done;
}

}  // namespace vk::agents
