// The agents' own certificate authority: one set of six PEM files in a folder
// (the authority's certificate and key, and a server and a client certificate
// signed by it, each with its key), made once and loaded by every agent that
// works in that folder, so agents of one folder trust each other.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vk::tls {
class Context;
}

namespace vk::agents {

inline constexpr std::array<const char*, 6> kCertFiles = {"ca.crt",     "ca.key",     "server.crt",
                                                          "server.key", "client.crt", "client.key"};
inline constexpr const char* kAuthorityName = "Veskarim Agent CA";

enum class CertSetState { Loaded, Generated };

// Makes sure `folder` holds a complete set: a set whose certificates chain to
// ca.crt and match their keys is used as it is; when none of the six files
// exists a new set is generated (keys owner-only from their creation, every
// file written atomically). Any other state (some files missing, a file that
// is not such PEM, a leaf of another authority, a key of another certificate)
// is refused with SecurityError naming the fault, and no file is written or
// replaced. Agents of several processes serialise on a lock of the folder.
CertSetState ensure_cert_set(const std::string& folder);

// Empty when the six files form a complete set, else what is wrong with them.
std::string cert_set_fault(const std::string& folder);

// The path of one of the set's files in `folder`.
std::string cert_path(const std::string& folder, const char* name);

// ---- certificate files named by the user (cert_files.cpp) ----

// A certificate or key file looked for by name: the name itself when it is
// absolute, else in the working folder, the module's folder (`module_dir`,
// empty when the module has no file location) and its "certs" folder. The
// path found, told; none when it is nowhere (the places tried told, with a tip).
std::optional<std::string> find_cert_file(const std::string& filename, const std::string& module_dir);

// A certificate and key file found and loaded as one server and one client
// context, each trusting the chain in the certificate file only.
struct LoadedCerts {
    bool found = false;                              // both files were found
    std::string cert, key;                           // their paths, when found
    std::shared_ptr<tls::Context> server, client;    // null when loading failed (told)
};
LoadedCerts load_cert_files(const std::string& cert_name, const std::string& key_name, const std::string& module_dir);

// The folder's certificate set (made when the folder has none) as a server
// and a client context; none when a context could not be built (logged).
struct FolderContexts {
    std::shared_ptr<tls::Context> server, client;
};
std::optional<FolderContexts> folder_contexts();

// ---- the agent's TLS set-up (cert_files.cpp) ----

// The agent's context and certificate-file attributes as the set-up reads and
// writes them; the loading of given files and the fallback are the agent's
// own methods (which a subclass may replace).
class TlsSetupPort {
public:
    virtual ~TlsSetupPort() = default;
    // Whether the agent holds the library's own server and client contexts.
    virtual bool has_server_context() = 0;
    virtual bool has_client_context() = 0;
    // Its certificate and key file, when both are set.
    virtual std::optional<std::pair<std::string, std::string>> cert_files() = 0;
    virtual void use_client_context(std::shared_ptr<tls::Context> c) = 0;
    // resolve_and_load_ssl of the given files: whether they were loaded (and
    // adopted as the agent's files and contexts).
    virtual bool load_given_files() = 0;
    // _generate_self_signed_cert.
    virtual void fall_back() = 0;
    // Runs work (a context's building) without holding the host.
    virtual void outside_host(const std::function<void()>& work) { work(); }
};

// The agent's TLS set-up: given contexts, given files, or the folder's
// certificate set; false when it failed (told), which turns TLS off.
bool set_up_tls(TlsSetupPort& port);

}  // namespace vk::agents
