/*
 * Makes an agent's security decisions: which addresses and agents it accepts, how often, and
 * whether a received frame's signature matches the key. receive() reads one frame, parses it or
 * lets the caller's reader take it, checks the signature on the wire form and only then restores
 * the arrays. answer_natively() settles small PING and DISCONNECT bodies without printing or
 * recording anything, and leaves every doubtful one to the ordinary reader. Methods work on a copy
 * of the settings taken under settings_mu_, while the rate windows are guarded by rate_mu_.
 */
#include "agents/agent.hpp"

#include <openssl/crypto.h>

#include "agents/signing.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "core/random.hpp"

#include <cstring>

namespace vk::agents {
namespace {

// The key's bytes for one computation, wiped afterwards.
struct KeyCopy {
    // Empty when no key is set. Callers test both this and an empty value, since either one means
    // that signing is off.
    std::optional<SecretSetting::Copy> c;
    explicit KeyCopy(const SecretSetting& s) : c(s.get()) {}
    ~KeyCopy() {
        if (c && !c->value.empty()) OPENSSL_cleanse(c->value.data(), c->value.size());
    }
};

const char* level_name(TrustLevel l) {
    switch (l) {
        case TrustLevel::UNTRUSTED: return "UNTRUSTED";
        case TrustLevel::BASIC: return "BASIC";
        case TrustLevel::STANDARD: return "STANDARD";
        case TrustLevel::HIGH: return "HIGH";
        case TrustLevel::FULL: return "FULL";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "?";
}

const char* level_value(SecurityLevel l) {
    switch (l) {
        case SecurityLevel::DEVELOPMENT: return "dev";
        case SecurityLevel::STAGING: return "staging";
        case SecurityLevel::PRODUCTION: return "prod";
        case SecurityLevel::HARDENED: return "hardened";
    }
    return "?";
}

// str() of an agent id as the host prints it.
std::string id_text(const Value& v) {
    if (v.is_none()) return "None";
    if (auto p = std::get_if<bool>(&v.v)) return *p ? "True" : "False";
    if (auto p = std::get_if<std::int64_t>(&v.v)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v.v)) return pyfmt::repr(*p);
    if (auto p = v.text()) return *p;
    if (auto p = std::get_if<json>(&v.v)) return p->dump();
    return "<" + v.kind() + ">";
}

// Unlike id_text, which has a fallback text for any kind, this throws for an id that JSON cannot
// carry.
json id_json(const Value& v) {
    if (v.is_none()) return nullptr;
    if (auto p = std::get_if<bool>(&v.v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v.v)) return *p;
    if (auto p = std::get_if<double>(&v.v)) return *p;
    if (auto p = v.text()) return *p;
    if (auto p = std::get_if<json>(&v.v)) return *p;
    throw TypeError("agent ids must be str, int, float, bool or None, not " + v.kind());
}

// Matches the exact text "local" only. The callers return at once on true, so neither an entry nor
// an event is made.
bool refuses_local(const Value& id) {
    if (auto t = id.text(); t && *t == "local") {
        io::print("[❌] Cannot add 'local' as trusted agent");
        return true;
    }
    return false;
}

std::string tree_type(const Tree& t) {
    switch (t.type()) {
        case Tree::value_t::null: return "NoneType";
        case Tree::value_t::boolean: return "bool";
        case Tree::value_t::number_float: return "float";
        case Tree::value_t::string: return "str";
        case Tree::value_t::array: return "list";
        case Tree::value_t::object: return "dict";
        // Signed and unsigned integers are separate kinds in the tree but share the one name here.
        default: return "int";
    }
}

}  // namespace

std::string bytes_repr(std::string_view b) {
    // Single quotes are used unless the bytes hold a single quote and no double quote. Only the
    // chosen quote and the backslash are then escaped with a backslash. For example, the four
    // bytes 00 00 00 2a come out as b'\x00\x00\x00*', because 2a is the printable star.
    const bool single = b.find('\'') == std::string_view::npos || b.find('"') != std::string_view::npos;
    const char q = single ? '\'' : '"';
    std::string out = "b";
    out += q;
    static const char hex[] = "0123456789abcdef";
    for (char ch : b) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == static_cast<unsigned char>(q) || c == '\\') out += '\\', out += ch;
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) out += "\\x", out += hex[c >> 4], out += hex[c & 15];
        else out += ch;
    }
    out += q;
    return out;
}

Agent::Agent() {
    std::uint64_t r = 0;
    // Zero is drawn again, so the identity lies between 1 and 2^53 - 1 and the cast to a signed
    // integer below cannot overflow.
    while (r == 0) {
        unsigned char b[8];
        rnd::secure_bytes(b, sizeof b);
        std::memcpy(&r, b, sizeof r);
        r &= (std::uint64_t(1) << 53) - 1;  // exact in every JSON reader
    }
    identity_ = static_cast<std::int64_t>(r);
}

const char* trust_level_name(TrustLevel l) { return level_name(l); }
const char* security_level_value(SecurityLevel l) { return level_value(l); }

// Returns a copy, so a caller can decide on one consistent set of values without holding the lock.
// A change made meanwhile is seen only by the next call.
AgentSettings Agent::settings() const {
    std::lock_guard lk(settings_mu_);
    return settings_;
}

void Agent::log_security_event(Value event, Value details) { security_log.record(std::move(event), std::move(details)); }

void Agent::add_trusted_agent(const Value& id, const Value& token, TrustLevel level) {
    if (refuses_local(id)) return;
    // Built before the entry is stored: an id that id_json rejects throws here and leaves the
    // trusted list as it was.
    json details = {{"agent_id", id_json(id)}};
    const double now = wall_time();
    TrustedAgentEntry e;
    e.token = token;
    e.trust_level = level;
    e.added_at = WallTime{now};
    e.added_by = "manual";
    e.last_seen = WallTime{wall_time()};
    e.successful_connections = 0;
    e.failed_connections = 0;
    trusted_agents.put(id, std::move(e));
    log_security_event(Value("trusted_agent_added"), Value(std::move(details)));
}

void Agent::add_trusted_agent_from(const Value& id, const Value& token, TrustLevel level, const std::string& source) {
    if (refuses_local(id)) return;
    // The token is left out of the event's details; only the id, the level and the source are
    // recorded. As in add_trusted_agent, a bad id throws before anything is stored.
    json details = {{"agent_id", id_json(id)}, {"trust_level", level_name(level)}, {"source", source}};
    TrustedAgentEntry e;
    e.token = token;
    e.trust_level = level;
    e.added_at = WallTime{wall_time()};
    e.added_by = source;
    e.last_seen = WallTime{wall_time()};
    e.successful_connections = 0;
    e.failed_connections = 0;
    trusted_agents.put(id, std::move(e));
    log_security_event(Value("trusted_agent_added"), Value(std::move(details)));
    io::print("✅ Added trusted agent: " + id_text(id) + " (trust: " + level_name(level) + ")");
}

void Agent::add_ip(IpLists::List l, const std::string& ip) {
    ips.add(l, ip);
    log_security_event(Value(l == IpLists::List::Allowed ? "ip_allowed" : "ip_blocked"), Value(json{{"ip", ip}}));
}

void Agent::remove_ip(IpLists::List l, const std::string& ip) {
    ips.remove(l, ip);
    log_security_event(Value(l == IpLists::List::Allowed ? "ip_removed_from_allow" : "ip_removed_from_block"),
                       Value(json{{"ip", ip}}));
}

std::string Agent::bind_host() const {
    const AgentSettings s = settings();
    if (s.bind_host && !s.bind_host->empty()) return *s.bind_host;
    // An unset level equals neither of these, so without an explicit host it binds to all
    // interfaces, as PRODUCTION and HARDENED do.
    if (s.security_level == SecurityLevel::DEVELOPMENT || s.security_level == SecurityLevel::STAGING)
        return "127.0.0.1";
    return "0.0.0.0";
}

// Only reports: each warning is printed, logged and recorded as an event, but no setting is
// changed and the caller gets no result.
void Agent::validate_security_config() {
    const AgentSettings s = settings();
    // The address the server would really bind, the level's default included.
    const std::string host = bind_host();
    std::vector<std::string> warnings;
    if (host == "0.0.0.0" && !s.enable_ssl)
        warnings.emplace_back("Bound to 0.0.0.0 without SSL — all interfaces exposed unencrypted");
    // The three texts follow what check_ip_access() does with an empty allowlist: deny at the two
    // strict levels, permit at the other two, deny when no level is set. A change to that policy
    // needs the same change here.
    if (host == "0.0.0.0" && ips.empty(IpLists::List::Allowed)) {
        if (s.security_level == SecurityLevel::PRODUCTION || s.security_level == SecurityLevel::HARDENED)
            warnings.push_back(std::string("allowed_ips is empty in ") + level_value(*s.security_level) +
                               " mode with 0.0.0.0 binding — external peers will be denied. Add trusted peer IPs "
                               "via add_allowed_ip()");
        else if (s.security_level)
            warnings.emplace_back(
                "allowed_ips is empty — all external IPs currently permitted. Consider populating allowed_ips for "
                "production deployments.");
        else
            warnings.emplace_back(
                "allowed_ips is empty and no security_level is set with 0.0.0.0 binding — external peers will be "
                "denied. Set a security_level or add trusted peer IPs via add_allowed_ip()");
    }
    if (!signing_enabled()) warnings.emplace_back("[!] No secret_key configured — HMAC signing disabled");
    for (const auto& w : warnings) {
        const std::string line = "[⚠️] SECURITY CONFIG: " + w;
        io::print(line);
        io::log_warning(line);
        log_security_event(Value("security_config_warning"), Value(json{{"warning", w}}));
    }
}

// A key that is set but empty counts as no key, the same test that answer_natively() makes on its
// own copy.
bool Agent::signing_enabled() const {
    KeyCopy k(secret_key);
    return k.c && !k.c->value.empty();
}

// The signature covers base alone; members only feeds the printed and logged lines. A missing key
// throws instead of returning an empty signature.
std::string Agent::sign(std::string_view base, std::size_t members) const {
    KeyCopy k(secret_key);
    if (!k.c) throw TypeError("key: expected bytes or bytearray, but got 'NoneType'");
    std::string sig = hmac_sha256_hex(k.c->value, base);
    io::print("|| Signing message with: " + std::to_string(members) + " total of size");
    io::log_info("[=] Signing message: " + std::to_string(members));
    return sig;
}

bool Agent::verify(std::string_view base, std::string_view signature, std::size_t members) const {
    return verify(base, signature, members, nullptr);
}

// Tries base first and calls exact_base only when that fails, so the second base is not built for
// a frame that already matched. Either match is enough. With an empty function there is just the
// one comparison.
bool Agent::verify(std::string_view base, std::string_view signature, std::size_t members,
                   const std::function<std::string()>& exact_base) const {
    io::print("|| Verifying message signature total: " + std::to_string(members));
    KeyCopy k(secret_key);
    if (!k.c) throw TypeError("key: expected bytes or bytearray, but got 'NoneType'");
    const std::string expected = hmac_sha256_hex(k.c->value, base);
    // A signature with a byte of 0x80 or above throws instead of returning false. In receive()
    // this ends in the general handler, which records invalid_message, not invalid_signature, and
    // refuses the connection.
    for (char c : signature)
        if (static_cast<unsigned char>(c) >= 0x80)
            throw TypeError("comparing strings with non-ASCII characters is not supported");
    bool ok = equal_in_constant_time(expected, signature);
    if (!ok && exact_base) ok = equal_in_constant_time(hmac_sha256_hex(k.c->value, exact_base()), signature);
    io::print("[=] Comparing result...");
    io::print(std::string("|| Signature verification result: ") + (ok ? "True" : "False"));
    io::log_info(std::string("[-] Signature verification result: ") + (ok ? "True" : "False"));
    return ok;
}

// Gives the message, or nullopt when there is none to use. A nullopt alone does not mean the
// connection is lost: on_refused is what tells the owner to close it, and it is not called for an
// empty message, a timeout before any part of a frame was consumed, or a failure after the
// signature passed.
std::optional<Received> Agent::receive(Connection* c, const std::string& sock_text,
                                       const std::function<void()>& on_refused, BodyReader* reader,
                                       const std::function<void(Received&)>& convert) {
    const AgentSettings s = settings();
    io::print(std::string("[==] Server status: ") + (s.running ? "True" : "False"));
    io::print("[=] Sock status: " + sock_text);
    if (!c) {
        io::print("[=] Sock is None !");
        return std::nullopt;
    }
    // Stages after which a failure leaves the stream out of step (or hostile):
    // the owner then closes the connection.
    bool consumed = false, refuse_on_error = true, whole_frame = false;
    auto refuse = [&] {
        if (on_refused) on_refused();
    };
    try {
        FrameRead f = read_frame(*c, s.max_message_size, s.CHUNK_SIZE, consumed, [](const FrameRead& r) {
            io::print("[==] Data length received: " + bytes_repr(r.prefix));
        });
        switch (f.end) {
            // An empty message leaves the stream in step, so on_refused is not called.
            case FrameRead::End::Empty: io::print("[=] received empty message."); return std::nullopt;
            case FrameRead::End::Closed:
                io::print("[=] Connection closed while receiving");
                refuse();
                return std::nullopt;
            case FrameRead::End::TooLarge:
                io::print("[=] message size exceeds maximum to be handled");
                log_security_event(Value("message_too_large"), Value(json{{"size", f.length}}));
                refuse();
                return std::nullopt;
            case FrameRead::End::Frame: break;
        }
        // From here on a failure that reaches the general handler is also recorded as an
        // invalid_message event, since it concerns the content and not the transport.
        whole_frame = true;
        Tree msg;
        bool packed = false;
        // A body the caller's reader takes: its members, signature and signature base.
        bool taken = false;
        std::size_t taken_members = 0;
        std::optional<std::string> taken_signature;
        std::string taken_base;
        try {
            check_utf8(f.body);
            // The caller's reader has the first try, after the UTF-8 check. When it returns false
            // the body is parsed into msg as usual; when it returns true msg stays null and the
            // taken_ values stand in for it.
            if (reader) taken = reader->read(f.body, taken_members, taken_signature, taken_base);
            if (!taken) msg = parse_received(f.body, packed);
        } catch (const NestingTooDeep&) {
            // Rethrown ahead of the next handler, so that a body nested too deep is not recorded
            // as invalid_json.
            throw;
        } catch (const ValueError& e) {
            io::log_warning(std::string("[=] Invalid JSON from peer: ") + e.what());
            log_security_event(Value("invalid_json"), Value(json::object()));
            refuse();
            return std::nullopt;
        }
        // Releases the text before the arrays are restored, so that a large frame need not be held
        // twice. Nothing below reads the body, and a reader must not keep pointers into it.
        f.body.clear();
        f.body.shrink_to_fit();
        // The signature is checked on the message as it travelled, arrays in wire form.
        bool has_signature = false;
        // Objects are asked for a signature member. A list or a string is rejected if it contains
        // that word and otherwise counts as unsigned; a number, a boolean or null throws. Without
        // a key, the body [1, 2] therefore passes this step, while the body 5 does not.
        if (taken) {
            has_signature = taken_signature.has_value();
        } else if (msg.is_object()) {
            has_signature = msg.contains("signature");
        } else if (msg.is_array()) {
            for (const auto& e : msg)
                if (e.is_string() && e.get_ref<const std::string&>() == "signature")
                    throw TypeError("list indices must be integers or slices, not str");
        } else if (msg.is_string()) {
            if (msg.get_ref<const std::string&>().find("signature") != std::string::npos)
                throw TypeError("string indices must be integers");
        } else {
            throw TypeError("argument of type '" + tree_type(msg) + "' is not iterable");
        }
        bool valid;
        if (has_signature && taken) {
            // The signature itself is not among the signed members, hence the count less one. The
            // key is asked for first, because verify() throws when there is none.
            valid = signing_enabled() && verify(taken_base, *taken_signature, taken_members - 1);
        } else if (has_signature) {
            // A frame that carries a signature is refused unless it verifies: an
            // agent without a key cannot verify it.
            const Tree& sig = msg["signature"];
            if (!sig.is_string())
                throw TypeError("unsupported operand types(s) or combination of types: 'str' and '" + tree_type(sig) +
                                "'");
            // Packed lists are signed over as they arrived: the sender's own text
            // of each number, which is the exact base's unless the sender wrote a
            // number in another form; then the exact base is checked too.
            const std::string& given = sig.get_ref<const std::string&>();
            if (!signing_enabled()) valid = false;
            else if (!packed) valid = verify(signature_base(msg), given, msg.size() - 1);
            else
                valid = verify(signature_base_as_received(msg), given, msg.size() - 1,
                               [&] { return signature_base(msg); });
        } else {
            // An unsigned frame passes only when the agent has no key. Together with the branches
            // above: key and signature means verify, and exactly one of the two means refuse.
            valid = !signing_enabled();
        }
        if (!valid) {
            // The settings are read again because s was copied before the blocking read, and the
            // id may have been set since.
            const std::optional<std::string> who = settings().temporary_agent_id;
            io::log_warning("[=] Invalid message signature from agent " + (who ? *who : std::string("None")));
            log_security_event(Value("invalid_signature"), Value(json{{"agent_id", who ? json(*who) : json(nullptr)}}));
            refuse();
            return std::nullopt;
        }
        // A frame in step whose arrays cannot be restored leaves the connection usable.
        refuse_on_error = false;
        // For a body the reader took, message and arrays stay empty: the content is already with
        // the reader, and convert is not called.
        Received r;
        r.taken = taken;
        if (!taken) {
            r.message = std::move(msg);
            decode_arrays(r.message, r.arrays);
            // Runs inside the try block, so a std::exception thrown by convert is recorded as
            // invalid_message and gives nullopt, but the connection is kept.
            if (convert) convert(r);
        }
        io::print("[= Message received]");
        return r;
    } catch (const HostInterrupt&) {
        // An interrupt goes straight to the caller, without on_refused and without an event. This
        // handler has to stand before the general one.
        throw;
    } catch (const TimeoutError&) {
        io::print("[-] Socket timeout");
        // With nothing consumed yet the wait can simply be repeated on the same connection. After
        // that, the next read would start in the middle of a frame.
        if (consumed) refuse();
        return std::nullopt;
    } catch (const std::exception& e) {
        io::log_error(std::string("[=] Receive error: ") + e.what());
        io::print_traceback(e);
        if (whole_frame) {
            // A frame that arrived whole and was refused for what it holds.
            const std::optional<std::string> who = settings().temporary_agent_id;
            std::string why = e.what();
            // Cuts the text at 200 bytes, then steps back over UTF-8 continuation bytes so that no
            // character is split. If bytes 199 and 200 form one character, byte 200 is a
            // continuation, n drops to 199, and bytes 0 to 198 are kept.
            if (why.size() > 200) {
                std::size_t n = 200;
                while (n > 0 && (static_cast<unsigned char>(why[n]) & 0xC0) == 0x80) --n;
                why = why.substr(0, n) + "...";
            }
            log_security_event(Value("invalid_message"),
                               Value(json{{"agent_id", who ? json(*who) : json(nullptr)}, {"error", why}}));
        }
        if (refuse_on_error) refuse();
        return std::nullopt;
    }
}

// Each check that fails, and each exception, gives NotHere, which leaves the frame to the ordinary
// reader and its reports. Nothing means a valid DISCONNECT, and reply_frame is written only when
// Reply is returned.
Agent::NativeAnswer Agent::answer_natively(std::string_view body, std::string& reply_frame) const {
    constexpr std::int64_t kPing = 10, kPong = 11, kDisconnect = 12;
    // A PING or DISCONNECT is a few members; a larger frame is not parsed here
    // (a large array frame would be parsed twice, once on the network thread).
    if (body.size() > kNativeAnswerMaxBody) return NativeAnswer::NotHere;
    Tree msg;
    // Filled and then dropped: here it matters only whether decode_arrays throws.
    std::vector<DecodedArray> arrays;
    try {
        check_utf8(body);
        msg = parse_message(body);
        if (!msg.is_object()) return NativeAnswer::NotHere;
        auto type = msg.find("type");
        if (type == msg.end() || !type->is_number_integer()) return NativeAnswer::NotHere;
        // An unsigned value above 12 is replaced by -1 before any narrowing, so a type such as
        // 18446744073709551615 is never converted to a signed integer and matches neither code.
        const bool big = type->is_number_unsigned() && type->get<std::uint64_t>() > std::uint64_t(kDisconnect);
        const std::int64_t code = big ? -1 : type->get<std::int64_t>();
        if (code != kPing && code != kDisconnect) return NativeAnswer::NotHere;
        // One copy of the key serves both the check and the reply, so a key changed meanwhile
        // cannot mix two keys in one exchange.
        KeyCopy k(secret_key);
        const bool signing = k.c && !k.c->value.empty();
        auto sig = msg.find("signature");
        if (signing) {
            if (sig == msg.end() || !sig->is_string()) return NativeAnswer::NotHere;
            const std::string& given = sig->get_ref<const std::string&>();
            // verify() would throw for such a signature; leaving it to the reader gets it reported
            // there.
            for (char c : given)
                if (static_cast<unsigned char>(c) >= 0x80) return NativeAnswer::NotHere;
            if (!equal_in_constant_time(hmac_sha256_hex(k.c->value, signature_base(msg)), given))
                return NativeAnswer::NotHere;
        } else if (sig != msg.end()) {
            return NativeAnswer::NotHere;
        }
        // The reader restores the message's arrays; one that cannot be is its to report.
        decode_arrays(msg, arrays);
        if (code == kDisconnect) return NativeAnswer::Nothing;
        // The PONG as the writer puts it: members sorted, signed over the rest.
        const std::string ts = pyfmt::repr(wall_time());
        // This exact text is both signed and sent, so the spacing and the order of members must
        // stay as the signature base has them.
        const std::string base = "{\"timestamp\": " + ts + ", \"type\": " + std::to_string(kPong) + "}";
        if (signing) {
            const std::string s = hmac_sha256_hex(k.c->value, base);
            // "signature" sorts before "timestamp", so it goes in front, and substr(1) drops the
            // brace that the new text already opens. A base of {"timestamp": 1.5, "type": 11}
            // becomes {"signature": "...", "timestamp": 1.5, "type": 11}.
            reply_frame = frame_bytes("{\"signature\": \"" + s + "\", " + base.substr(1));
        } else {
            reply_frame = frame_bytes(base);
        }
        return NativeAnswer::Reply;
    } catch (const std::exception&) {
        return NativeAnswer::NotHere;
    }
}

// ---- connection policy ----

bool Agent::check_ip_access(const std::string& ip) {
    io::print("|| Checking IP access for: " + ip);
    auto event = [&](const char* name, json details) { log_security_event(Value(name), Value(std::move(details))); };
    if (ips.contains(IpLists::List::Blocked, ip)) {
        event("ip_blocked_access_denied", {{"ip", ip}});
        return false;
    }
    if (ip == "127.0.0.1" || ip == "::1" || ip == "localhost") return true;
    // A list with entries decides alone: the security level matters only below, where the list is
    // empty.
    if (!ips.empty(IpLists::List::Allowed)) {
        if (ips.contains(IpLists::List::Allowed, ip)) return true;
        event("ip_not_in_allowlist", {{"ip", ip}});
        return false;
    }
    const AgentSettings s = settings();
    if (s.security_level == SecurityLevel::HARDENED || s.security_level == SecurityLevel::PRODUCTION) {
        const char* lv = level_value(*s.security_level);
        io::print("[⚠️] IP " + ip + " denied here — allowed_ips is empty in " + lv +
                  " mode. Populate allowed_ips to permit external peers.");
        event("ip_denied_empty_allowlist",
              {{"ip", ip},
               {"security_level", lv},
               {"hint", "populate allowed_ips or use DEVELOPMENT mode for local testing"}});
        return false;
    }
    if (s.security_level == SecurityLevel::DEVELOPMENT || s.security_level == SecurityLevel::STAGING) {
        if (s.bind_host && *s.bind_host == "127.0.0.1") {
            io::print("[⚠️] External IP " + ip + " reached local-only server — denying");
            return false;
        }
        io::print("[⚠️] Allowing " + ip + " in " + level_value(*s.security_level) +
                  " mode with empty allowlist — not recommended for production");
        return true;
    }
    // Reached only without a security level, so an agent that was never configured accepts
    // loopback peers alone.
    io::print("[⚠️] IP " + ip + " denied — no security level configured and allowed_ips is empty");
    event("ip_denied_no_security_config", {{"ip", ip}});
    return false;
}

namespace {
constexpr double kRateWindow = 60.0;
// Bounds the memory that callers can take up by naming ever new agent ids.
constexpr std::size_t kMaxRateAgents = 10000;

// Expects the times in the order they were added, oldest first. A time exactly 60 seconds old is
// dropped: one taken at 100 is gone at 160 but still counts at 159.9.
void prune(std::deque<double>& w, double now) {
    while (!w.empty() && now - w.front() >= kRateWindow) w.pop_front();
}
}  // namespace

// The connection limit is tested first, whether or not an id is given. A call without an id then
// adds to the connection window, while a call with one adds only to that agent's window. A refused
// call adds to neither, so repeated refusals do not lengthen the wait.
bool Agent::check_rate_limit(const std::optional<std::string>& agent_id) {
    const bool with_id = agent_id && !agent_id->empty();
    if (!with_id) io::print("|| No agent ID provided for rate limiting, applying global connection limit.");
    else io::print("|| Checking rate limit for agent: " + *agent_id);
    const AgentSettings s = settings();
    const double now = wall_time();
    // Carries the refusal out of the locked block, so that the event is recorded after rate_mu_ is
    // released.
    std::optional<json> refused;
    {
        std::lock_guard lk(rate_mu_);
        prune(connection_window_, now);
        if (static_cast<std::int64_t>(connection_window_.size()) >= s.max_connections_per_minute) {
            refused = json{{"type", "connection"}, {"agent", with_id ? json(*agent_id) : json(nullptr)}};
        } else if (!with_id) {
            connection_window_.push_back(now);
        } else {
            for (auto it = request_windows_.begin(); it != request_windows_.end();) {
                // The last time is the newest, so when it has expired the whole window has. This
                // sweep also leaves no empty window behind, which the back() calls below rely on.
                if (it->second.empty() || now - it->second.back() >= kRateWindow) it = request_windows_.erase(it);
                else ++it;
            }
            auto it = request_windows_.find(*agent_id);
            // Only an id without a window needs room, and the sweep has already removed expired
            // ones, so a live window is given up only when 10000 are in use.
            if (it == request_windows_.end() && request_windows_.size() >= kMaxRateAgents) {
                // The agent whose newest request is oldest makes room.
                auto oldest = request_windows_.begin();
                for (auto j = request_windows_.begin(); j != request_windows_.end(); ++j)
                    if (j->second.back() < oldest->second.back()) oldest = j;
                request_windows_.erase(oldest);
            }
            std::deque<double>& w = request_windows_[*agent_id];
            prune(w, now);
            // With a limit of 3 and three times in the last 60 seconds, the fourth request is
            // refused until the oldest expires.
            if (static_cast<std::int64_t>(w.size()) >= s.max_requests_per_minute) {
                refused = json{{"type", "request"}, {"agent", *agent_id}};
                // A limit of 0 or less refuses even a fresh window; erasing it keeps refused ids
                // from taking up places. The reference w is invalid afterwards.
                if (w.empty()) request_windows_.erase(*agent_id);
            } else {
                w.push_back(now);
            }
        }
    }
    if (refused) {
        log_security_event(Value("rate_limit_exceeded"), Value(std::move(*refused)));
        return false;
    }
    return true;
}

void Agent::record_connection() {
    // Held while settings() takes settings_mu_ below, so no code may take these two locks in the
    // opposite order.
    std::lock_guard lk(rate_mu_);
    const double now = wall_time();
    prune(connection_window_, now);
    // Added without testing the limit, which check_rate_limit() does. The trim keeps one more than
    // the limit: with a limit of 5 the six newest times stay, enough to reach the limit for as
    // long as they are fresh.
    connection_window_.push_back(now);
    // Bounded: past the limit the oldest times no longer change any answer.
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(settings().max_connections_per_minute, 0)) + 1;
    while (connection_window_.size() > cap) connection_window_.pop_front();
}

// A copy of the window as it stands. It is not pruned here, so it can hold times older than 60
// seconds.
std::vector<double> Agent::connection_times() const {
    std::lock_guard lk(rate_mu_);
    return {connection_window_.begin(), connection_window_.end()};
}

std::vector<std::pair<std::string, std::vector<double>>> Agent::request_times() const {
    std::lock_guard lk(rate_mu_);
    std::vector<std::pair<std::string, std::vector<double>>> out;
    for (const auto& [id, w] : request_windows_) out.push_back({id, {w.begin(), w.end()}});
    return out;
}

// Tries three ways in order: the shared token, which gives FULL trust; the token stored for a
// known agent; and automatic adding for an unknown one. The first that applies decides.
bool Agent::authenticate(const Value& token, const Value& agent_id) {
    const std::string id = id_text(agent_id);
    io::print("|| Authenticating agent: " + id + "...");
    io::log_info("[==] Authenticating agent: " + id + "...");
    const std::string* presented = token.text();
    // A token that is empty or not text matches nothing, neither the shared token nor a stored
    // one.
    const bool has_token = presented && !presented->empty();
    bool shared = false;
    if (has_token) {
        auto own = auth_token.get();
        // An unset or empty shared token never matches, so this way in stays shut until one is
        // configured.
        shared = own && !own->value.empty() && equal_in_constant_time(*presented, own->value);
        if (own && !own->value.empty()) OPENSSL_cleanse(own->value.data(), own->value.size());
    }
    if (shared) {
        io::print("[=✅=] Agent " + id + " authenticated with SHARED SECRET (FULL trust)");
        auto e = trusted_agents.get(agent_id);
        if (!e) {
            add_trusted_agent_from(agent_id, token, TrustLevel::FULL, "shared_secret");
        } else if (e->trust_level.value_or(TrustLevel::BASIC) < TrustLevel::FULL) {
            trusted_agents.raise_level(agent_id, TrustLevel::FULL);
            io::print("[=] Upgraded trust level to FULL");
        }
        return true;
    }
    // A known agent is settled here either way. A wrong or absent token is refused even at the
    // DEVELOPMENT level, so automatic adding below cannot replace the token of an existing entry.
    if (auto e = trusted_agents.get(agent_id)) {
        const TrustLevel lv = e->trust_level.value_or(TrustLevel::BASIC);
        const std::string* stored = e->token.text();
        if (has_token && stored && equal_in_constant_time(*presented, *stored)) {
            io::print("[✅] Agent " + id + " authenticated with " + level_name(lv) + " trust");
            return true;
        }
        io::print("[❌] Token mismatch for " + id);
        return false;
    }
    const AgentSettings s = settings();
    io::print("[-] Agent " + id + " not in trusted list");
    io::print(std::string("[=/=] Auto-add threshold: ") + level_name(s.min_trust_level_for_auto_add));
    // FULL switches automatic adding off. Any other threshold lets the call go on to the level
    // test, and the agent is then added with BASIC trust whatever the threshold was.
    if (s.min_trust_level_for_auto_add == TrustLevel::FULL) {
        io::print("[-] Auto-add disabled (requires manual approval)");
        return false;
    }
    // An unset level differs from DEVELOPMENT too, so it is refused here.
    if (s.security_level != SecurityLevel::DEVELOPMENT) {
        io::print("[-] Auto-add is allowed at the DEVELOPMENT level only; " + id + " must prove the shared token");
        return false;
    }
    io::print("[+] Auto-adding agent " + id + " with BASIC trust");
    // The token shown now is stored with the entry, and from the next call on the agent is known
    // and has to present the same one.
    add_trusted_agent_from(agent_id, token, TrustLevel::BASIC, "auto_discovery");
    return true;
}

}  // namespace vk::agents
