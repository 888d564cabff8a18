// The agents' own certificate authority: one set of six PEM files in a folder
// (the authority's certificate and key, and a server and a client certificate
// signed by it, each with its key), made once and loaded by every agent that
// works in that folder, so agents of one folder trust each other.
#pragma once
#include <array>
#include <string>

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

}  // namespace vk::agents
