// PipelineAsyncManager: the security state file (the IP lists that survive a
// restart) and the audit log (memory and "security_audit.log").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/pyfmt.hpp"
#include "core/pyjson.hpp"
#include "guards/ip_address.hpp"
#include "service/async_manager.hpp"
#include "service/async_manager_files.hpp"

namespace vk::service {

namespace {

// Until set_audit_hooks fills these, a host value can be shown but not written as JSON: host_repr
// falls back to the kind in angle brackets, while host_json throws.
AuditHooks g_hooks;

// Every manager of the process appends to the one audit log file.
std::mutex& audit_file_mutex() {
    static auto* m = new std::mutex();  // never destroyed: threads may write at exit
    return *m;
}

// 16 * 1,048,576 = 16,777,216 bytes; a state file of exactly this size still loads, one byte more
// is refused.
constexpr std::size_t kMaxStateBytes = std::size_t(16) << 20;

// The TypeError leaves through entry_line and audit(), before the log file is opened, so no
// partial line is written. The entry is by then already in memory.
std::string host_json(const Value& v) {
    if (!g_hooks.json) throw TypeError("Object of type " + v.kind() + " is not JSON serializable");
    return g_hooks.json(v);
}

std::string host_repr(const Value& v) {
    if (!g_hooks.repr) return "<" + v.kind() + ">";
    return g_hooks.repr(v);
}

// The case numbers are positions in Value's variant, here and in display_value: reordering its
// alternatives means changing both switches, or std::get throws std::bad_variant_access. Whatever
// lies past index 5 goes to the host hook, whose text is inserted as already encoded JSON.
void write_json_value(pyjson::Writer& w, const Value& v) {
    switch (v.v.index()) {
        case 0: w.null(); break;
        case 1: w.boolean(std::get<bool>(v.v)); break;
        case 2: w.integer(std::get<std::int64_t>(v.v)); break;
        case 3: w.number(std::get<double>(v.v)); break;
        case 4: w.string(std::get<std::string>(v.v)); break;
        case 5: pyjson::write_tree(w, std::get<json>(v.v)); break;
        default: w.encoded(host_json(v)); break;
    }
}

// repr() of a value as the host's print shows it inside a dict.
std::string display_value(const Value& v) {
    switch (v.v.index()) {
        case 0: return "None";
        case 1: return pyfmt::repr(std::get<bool>(v.v));
        case 2: return std::to_string(std::get<std::int64_t>(v.v));
        case 3: return pyfmt::repr(std::get<double>(v.v));
        case 4: return pyfmt::repr(std::string_view(std::get<std::string>(v.v)));
        case 5: return pyjson::dumps(std::get<json>(v.v));
        default: return host_repr(v);
    }
}

// A host mapping takes precedence and the members are then ignored, the same choice entry_line
// makes. With no mapping and no members the result is "{}".
std::string display_details(const AuditDetails& d) {
    if (!d.mapping.is_none()) return host_repr(d.mapping);
    std::string out = "{";
    for (std::size_t i = 0; i < d.members.size(); ++i) {
        if (i) out += ", ";
        out += pyfmt::repr(std::string_view(d.members[i].first)) + ": " + display_value(d.members[i].second);
    }
    return out + "}";
}

// Builds the whole line in memory, so that a value that cannot be encoded fails before anything
// reaches the file. The closing newline keeps one JSON object per line, and a missing IP is
// written as null rather than left out.
std::string entry_line(const AuditEntry& e) {
    pyjson::Writer w;
    w.begin_dict();
    w.key("timestamp");
    w.string(e.timestamp);
    w.key("event");
    w.string(e.event);
    w.key("details");
    if (!e.details.mapping.is_none()) {
        w.encoded(host_json(e.details.mapping));
    } else {
        w.begin_dict();
        for (const auto& [k, v] : e.details.members) {
            w.key(k);
            write_json_value(w, v);
        }
        w.end_dict();
    }
    w.key("ip");
    if (e.ip) w.string(*e.ip);
    else w.null();
    w.end_dict();
    return w.take() + "\n";
}

constexpr const char* kAuditLogWhat = "audit log";

// The mutex is held from open to close, so lines from different threads do not mix even when one
// needs several writes. The file is opened anew for each line, and any failure ends as an OSError.
void append_audit_line(const std::string& line) {
    std::lock_guard lk(audit_file_mutex());
    // Only ever a private regular file of ours, never what a link points at.
    files::Fd fd = files::open_private(AsyncManager::kAuditLogFile, O_WRONLY | O_APPEND | O_CREAT, kAuditLogWhat,
                                       /*follow_links=*/false);
    const char* p = line.data();
    std::size_t left = line.size();
    int err = 0;
    // write() may take less than asked: if 60 bytes of a 100-byte line go out, p moves on by 60
    // and the loop sends the remaining 40. EINTR means nothing was written, so the same bytes are
    // tried again.
    while (left > 0) {
        const ssize_t n = ::write(fd.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The close runs even after a failed write, and can itself report an error. The write's error
    // came first and is the one kept.
    if (const int closed = fd.close_now(); closed && !err) err = closed;
    if (err) throw OSError(err, AsyncManager::kAuditLogFile);
}

// Only these events are echoed to the console; the others go just to memory and the log file.
bool is_printed(const std::string& event) {
    return event == "auth_failure" || event == "security_block" || event == "rate_limit_exceeded";
}

// The list member of the state file: absent is empty; otherwise a list of
// texts, each an address or a network. Anything else is refused whole.
std::vector<std::string> ip_list_member(const nlohmann::ordered_json& doc, const char* name, const std::string& path) {
    auto it = doc.find(name);
    if (it == doc.end()) return {};
    auto refuse = [&] {
        return SecurityError("[-] Security state file '" + path + "': '" + name +
                             "' must be a list of IP address or network texts");
    };
    if (!it->is_array()) throw refuse();
    std::vector<std::string> out;
    for (const auto& e : *it) {
        if (!e.is_string()) throw refuse();
        const auto& s = e.get_ref<const std::string&>();
        const bool ok = s.find('/') != std::string::npos ? ip::parse_network(s).has_value()
                                                          : ip::parse_address(s).has_value();
        if (!ok) throw refuse();
        out.push_back(s);
    }
    return out;
}

}  // namespace

void set_audit_hooks(const AuditHooks& h) { g_hooks = h; }

// Returns nullopt when open_private yields no descriptor, which differs from an empty file, whose
// result is an empty string. The size is counted while reading, so a file that grows meanwhile is
// bounded too.
std::optional<std::string> read_security_file(const std::string& path, const char* what, std::size_t max_bytes) {
    files::Fd fd = files::open_private(path, O_RDONLY, what, /*follow_links=*/true);
    if (!fd) return std::nullopt;
    std::string out;
    char buf[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        if (n == 0) break;
        // Tested before the append, so `out` never holds more than max_bytes.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            throw SecurityError(std::string("[-] Refusing the ") + what + " '" + path + "': it is larger than " +
                                std::to_string(max_bytes) + " bytes");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// ---- state file ----------------------------------------------------------------------------------

void AsyncManager::load_state() {
    auto text = read_security_file(state_file, "security state file", kMaxStateBytes);
    // Without a file the lists in the configuration stay as they are.
    if (!text) return;
    nlohmann::ordered_json doc = pyjson::loads(*text);
    if (!doc.is_object())
        throw SecurityError("[-] Security state file '" + state_file + "' does not hold a JSON object");
    // Both lists are checked before the lock is taken and either is replaced, so a bad second list
    // leaves the current pair untouched. A member absent from the file empties its list.
    auto allowed = ip_list_member(doc, "allowed_ips", state_file);
    auto blocked = ip_list_member(doc, "blocklisted_ips", state_file);
    std::unique_lock lk(config->lists_lock.mu);
    config->allowed_ips = std::move(allowed);
    config->blocklisted_ips = std::move(blocked);
}

void AsyncManager::save_state() {
    std::lock_guard save(save_mu_);  // the last save writes the latest lists
    pyjson::Writer w;
    w.begin_dict();
    {
        // One shared lock spans both lists, so the saved pair belongs together. It is released
        // before the file is written, so disk time does not hold up changes to the lists; save_mu_
        // stays held to keep saves in order.
        std::shared_lock lk(config->lists_lock.mu);
        w.key("allowed_ips");
        w.begin_list();
        for (const auto& s : config->allowed_ips) w.string(s);
        w.end_list();
        w.key("blocklisted_ips");
        w.begin_list();
        for (const auto& s : config->blocklisted_ips) w.string(s);
        w.end_list();
    }
    w.key("last_saved");
    w.string(local_iso_now());
    w.end_dict();
    files::write_atomic(state_file, w.text(), 0600);
}

// ---- audit log -----------------------------------------------------------------------------------

void AsyncManager::check_audit_log() {
    // Looked at without opening it for reading or writing: a file of ours that
    // we may not read is still reported by the first append.
    (void)files::open_private(kAuditLogFile, O_PATH, kAuditLogWhat, /*follow_links=*/false);
}

// The entry goes to memory first, then perhaps to the console, then to the file. An exception from
// the file step reaches the caller with the entry already kept in memory.
void AsyncManager::audit(std::string event, AuditDetails details, std::optional<std::string> ip) {
    AuditEntry e{local_iso_now(), std::move(event), std::move(details), std::move(ip)};
    // Details and dropped entries may hold host objects: copies and drops
    // happen outside the mutex.
    std::deque<AuditEntry> dropped;
    {
        AuditEntry kept = e;
        std::lock_guard lk(audit_mu_);
        audit_log_.push_back(std::move(kept));
        // A negative limit counts as 0, and then even the new entry is dropped from memory at
        // once, though it is still logged to the file. With a limit of 3, a fourth entry pushes
        // out the oldest; after the limit is lowered, one call may drop several.
        const auto bound = static_cast<std::size_t>(std::max<std::int64_t>(0, max_audit_log.load()));
        while (audit_log_.size() > bound) {
            dropped.push_back(std::move(audit_log_.front()));
            audit_log_.pop_front();
        }
    }
    dropped.clear();
    if (is_printed(e.event)) io::print("[=⚠️ SECURITY=] " + e.event + ": " + display_details(e.details));
    append_audit_line(entry_line(e));
}

// Returns a snapshot, oldest entry first, that later audits do not change.
std::vector<AuditEntry> AsyncManager::audit_log() const {
    std::lock_guard lk(audit_mu_);
    return {audit_log_.begin(), audit_log_.end()};
}

// Entries stay in the log with their timestamp, event and IP; just the host objects in their
// details are replaced by empty values. Details that were a host mapping then read as an empty
// dict if they have no members.
void AsyncManager::drop_audit_values() {
    std::vector<Value> dropped;
    std::lock_guard lk(audit_mu_);
    for (auto& e : audit_log_) {
        if (e.details.mapping.host()) dropped.push_back(std::exchange(e.details.mapping, Value()));
        for (auto& m : e.details.members)
            if (m.second.host()) dropped.push_back(std::exchange(m.second, Value()));
    }
    // `dropped` goes after the mutex (declared first, destroyed last).
}

std::size_t AsyncManager::audit_log_size() const {
    std::lock_guard lk(audit_mu_);
    return audit_log_.size();
}

}  // namespace vk::service
