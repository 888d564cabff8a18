// Certificate files named by the user, and the folder's set as contexts (certs.hpp).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agents/certs.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/tls.hpp"

namespace vk::agents {
namespace {

using files::join;

// Whether the path names something (links followed); a path holding a NUL names nothing.
bool names_something(const std::string& p) {
    // c_str() would end at the NUL, and stat would then test a shorter path than the one given.
    if (p.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Starts with 4096 bytes and doubles on ERANGE (8192, 16384 and so on), so a deep folder is no
// error. Any other errno, such as that of a removed folder, is thrown as OSError.
std::string working_folder() {
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) throw OSError(errno);
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// The home folder as "~" expands: $HOME, else the user's entry; without its
// trailing separators ("/" for a root home).
std::string home_folder() {
    std::string h;
    if (const char* e = std::getenv("HOME")) h = e;
    else if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
    else return "~";
    while (!h.empty() && h.back() == '/') h.pop_back();
    // A home of "/" was stripped to nothing by the loop, so the root is put back; "/home/u/"
    // becomes "/home/u".
    return h.empty() ? "/" : h;
}

// Builds a context on the calling thread. set_up_tls has a local of the same name that builds
// through the port instead.
std::shared_ptr<tls::Context> context(tls::ContextOptions o) { return std::make_shared<tls::Context>(std::move(o)); }

}  // namespace

// The candidates are tried in the order they are added and the first that exists wins, so a file
// in the working folder hides one of the same name beside the module. Existence is the only test;
// whether the content is a certificate shows when a context is built from it.
std::optional<std::string> find_cert_file(const std::string& filename, const std::string& module_dir) {
    std::vector<std::string> cands;
    if (files::is_absolute(filename)) {
        cands.push_back(filename);
    } else {
        cands.push_back(join(working_folder(), filename));
        if (!module_dir.empty()) {
            cands.push_back(join(module_dir, filename));
            cands.push_back(join(join(module_dir, "certs"), filename));
        }
    }
    for (const auto& c : cands)
        if (names_something(c)) {
            io::print("✅ Found '" + filename + "' at: " + c);
            return c;
        }
    io::print("❌ Could not find '" + filename + "' in any of these locations:");
    for (std::size_t i = 0; i < cands.size() && i < 6; ++i) io::print("   " + cands[i]);
    io::print("");
    io::print("💡 Tip: place your SSL files in a certs/ folder next to your script, or pass the full path.");
    io::print("   " + working_folder() + "\\" + filename);
    io::print("   " + home_folder() + "\\Downloads\\" + filename);
    return std::nullopt;
}

// A result has three states: found false when a file is missing, found true with null contexts
// when loading failed, and found true with both contexts.
LoadedCerts load_cert_files(const std::string& cert_name, const std::string& key_name, const std::string& module_dir) {
    LoadedCerts out;
    std::optional<std::string> cert = find_cert_file(cert_name, module_dir);
    // Looked up even when the certificate is missing, so that one run tells about both files.
    std::optional<std::string> key = find_cert_file(key_name, module_dir);
    if (!cert || !key) {
        io::print("❌ SSL load aborted — one or more files not found.");
        return out;
    }
    // Set before loading, so a caller can tell a file that is missing from one that does not load.
    out.found = true;
    out.cert = *cert;
    out.key = *key;
    try {
        // The certificate file is passed a second time as the trusted set, so a peer is accepted
        // by what that file holds. The client context below does the same.
        auto server = context({tls::Role::Server, *cert, *key, *cert, false, true, false});
        io::print("✅ Server SSL context loaded.");
        auto client = context({tls::Role::Client, *cert, *key, *cert, false, true, false});
        io::print("✅ Client SSL context loaded.");
        // Handed over only when both are built: if the client context fails, the finished server
        // context is dropped too and both stay null.
        out.server = std::move(server);
        out.client = std::move(client);
    } catch (const tls::TlsError& e) {
        io::print(std::string("❌ SSL error while loading cert/key: ") + e.what());
    } catch (const HostInterrupt&) {
        // Passed on ahead of the general handler, so that an interrupt is not told as a loading
        // error.
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("❌ Unexpected error loading SSL: ") + e.what());
    }
    return out;
}

std::optional<FolderContexts> folder_contexts() {
    io::print("⚠️  SSL running in self-signed fallback mode. Provides encryption but NOT production-grade identity "
              "verification. Supply real certs via ssl_cert_file/ssl_key_file for production use.");
    // The empty folder means the working folder, where the bare file names below are looked up as
    // well. This call stands outside the try: a refused set leaves as SecurityError, while a
    // context that cannot be built gives nullopt.
    const CertSetState state = ensure_cert_set("");
    io::log_info(state == CertSetState::Generated ? "✅ Generated CA, server, and client certificates."
                                                  : "✅ Loaded the CA, server and client certificates of this folder.");
    try {
        FolderContexts f;
        f.server = context({tls::Role::Server, "server.crt", "server.key", "ca.crt", false, true, false});
        f.client = context({tls::Role::Client, "client.crt", "client.key", "ca.crt", false, true, false});
        return f;
    } catch (const tls::TlsError& e) {
        io::log_error(std::string("❌ SSL context build failed: ") + e.what());
        return std::nullopt;
    }
}

// A server context the agent already holds comes first, then given files, then the fallback. Given
// files that do not load also end in the fallback and not in a failure. A failure caught by
// guarded is printed and returned as false.
bool set_up_tls(TlsSetupPort& port) {
    auto context = [&](tls::ContextOptions o) {
        std::shared_ptr<tls::Context> c;
        // Only the building runs outside the host; the port's other methods are called from this
        // thread as usual.
        port.outside_host([&] { c = std::make_shared<tls::Context>(std::move(o)); });
        return c;
    };
    return guarded(
        [&] {
            if (port.has_server_context()) {
                io::print("✅ Using user-provided SSL context.");
                if (port.has_client_context()) {
                    io::print("✅ Using user-provided client SSL context.");
                } else if (auto files = port.cert_files()) {
                    const auto& [c, k] = *files;
                    // The agent's own certificate file also serves as the trusted set, as in
                    // load_cert_files.
                    port.use_client_context(context({tls::Role::Client, c, k, c, false, true, false}));
                    io::print("✅ Built client SSL context from provided cert files.");
                } else {
                    io::print("⚠️  No client cert available for outgoing connections. Peers requiring mTLS will "
                              "reject this agent.");
                    port.use_client_context(context({tls::Role::Client, "", "", "", true, true, true}));
                }
            } else if (port.cert_files()) {
                if (!port.load_given_files()) {
                    io::print("⚠️  Provided cert/key could not be loaded, falling back to self-signed.");
                    port.fall_back();
                }
            } else {
                port.fall_back();
            }
            return true;
        },
        [](const Failure& f) {
            io::print("[!] SSL setup failed: " + f.text);
            return false;
        });
}

}  // namespace vk::agents
