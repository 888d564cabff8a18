/*
 * Makes, checks and loads a folder's certificate set. ensure_cert_set takes the folder's lock,
 * looks for the six files, and either generates a whole set or judges the one it finds. fault_of
 * is the one judge for both cases and for cert_set_fault: it returns an empty text for a good set,
 * else the first fault met. Generation builds the authority first, since its key signs both
 * leaves, and touches the disk only when all six texts are ready. OpenSSL failures while building
 * become SecurityError through ssl_fail.
 */
#include "agents/certs.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "agents/signing.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/tls.hpp"

namespace vk::agents {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Call it straight after the failing OpenSSL call, since its text comes from the library's last
// error.
[[noreturn]] void ssl_fail(const std::string& what) {
    throw SecurityError(what + ": " + tls::last_ssl_error("unknown error"));
}

// lstat does not follow links, so a dangling link counts as present. ensure_cert_set then refuses
// the set and does not generate over the link.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The folder's lock, held while it lives.
struct FolderLock {
    int fd = -1;
    explicit FolderLock(const std::string& folder) {
        // The lock sits on the folder itself, so no lock file is left among the certificates.
        // O_CLOEXEC keeps the descriptor out of programs this process starts.
        fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw OSError(errno, folder);
        while (::flock(fd, LOCK_EX) != 0) {
            // A signal may interrupt the wait, which is then taken up again.
            if (errno != EINTR) {
                // close may change errno, so it is saved first. The descriptor is closed by hand
                // because a destructor does not run for an object whose constructor throws.
                const int e = errno;
                ::close(fd);
                throw OSError(e, folder);
            }
        }
    }
    ~FolderLock() {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
};

// Reads certificates until the parser finds no more, so a file without any gives an empty vector
// and not an error. Files are read up to 1 MiB (1 << 20 bytes).
std::vector<Cert> read_certs(const std::string& path) {
    std::string pem = files::read_all(path, 1 << 20);
    std::vector<Cert> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
    // The loop ends on a failed read, which leaves an error in OpenSSL's queue. Left there, it
    // could show up as the cause of a later, unrelated failure.
    ERR_clear_error();
    return out;
}

// Gives an empty PrivateKey when the text is no such key; fault_of tests for that and names the
// file.
PrivateKey read_key(const std::string& path) {
    std::string pem = files::read_all(path, 1 << 20);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    return PrivateKey(k);
}

// Checks run from cheap to costly, and each relies on the one before: all files present, one
// authority with its own key, then for each leaf its certificate, its key and its chain.
std::string fault_of(const std::string& folder) {
    std::vector<std::string> missing;
    for (const char* n : kCertFiles)
        if (!exists(cert_path(folder, n))) missing.push_back(n);
    if (!missing.empty()) {
        std::string t = "incomplete certificate set in " + (folder.empty() ? std::string(".") : folder) + ": missing";
        for (const auto& m : missing) t += " " + m;
        return t;
    }
    auto ca = read_certs(cert_path(folder, "ca.crt"));
    // Exactly one, because only ca[0] is compared with ca.key and put in the store; a second
    // certificate would go unchecked.
    if (ca.size() != 1) return "ca.crt does not hold exactly one certificate";
    PrivateKey ca_key = read_key(cert_path(folder, "ca.key"));
    if (!ca_key) return "ca.key is not a PEM private key";
    if (X509_check_private_key(ca[0].get(), ca_key.get()) != 1) {
        ERR_clear_error();
        return "ca.key does not belong to ca.crt";
    }
    // The store holds this one authority and nothing from the system, so a leaf verifies only if
    // it chains to this folder's ca.crt.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    X509_STORE_add_cert(store.get(), ca[0].get());
    for (const char* leaf : {"server", "client"}) {
        const std::string crt = std::string(leaf) + ".crt", key = std::string(leaf) + ".key";
        auto certs = read_certs(cert_path(folder, crt.c_str()));
        if (certs.empty()) return crt + " holds no certificate";
        PrivateKey k = read_key(cert_path(folder, key.c_str()));
        if (!k) return key + " is not a PEM private key";
        if (X509_check_private_key(certs[0].get(), k.get()) != 1) {
            ERR_clear_error();
            return key + " does not belong to " + crt;
        }
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
        // No extra untrusted certificates are passed, so a leaf has to be signed by the authority
        // directly. Verification also looks at the validity dates, so an expired set is reported
        // here as well.
        X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), nullptr);
        if (X509_verify_cert(ctx.get()) != 1) {
            const int err = X509_STORE_CTX_get_error(ctx.get());
            ERR_clear_error();
            return crt + " does not chain to ca.crt: " + X509_verify_cert_error_string(err);
        }
    }
    return {};
}

void random_serial(X509* x) {
    std::vector<unsigned char> b = rnd::secure_bytes(20);
    // With the top bit set, DER would need a 21st byte to keep the number positive, and
    // certificates allow at most 20.
    b[0] &= 0x7f;  // at most 159 bits, positive
    // A zero first byte is raised to 1, so the serial is never zero and always takes the full 20
    // bytes.
    if (b[0] == 0) b[0] = 1;
    BIGNUM* bn = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x))) {
        BN_free(bn);
        ssl_fail("serial number");
    }
    BN_free(bn);
}

// The context tells OpenSSL which certificates the extension text refers to; for the authority,
// issuer and subject are the same one.
void add_ext(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!e) ssl_fail("certificate extension");
    X509_add_ext(x, e, -1);
    // X509_add_ext stores a copy, so the original is freed here.
    X509_EXTENSION_free(e);
}

// Builds and signs one certificate. A null issuer makes it self-signed: its own name becomes the
// issuer name, and the caller passes its own key as issuer_key.
Cert build(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
    Cert x(X509_new());
    if (!x) ssl_fail("certificate");
    // Versions count from zero, so 2 means X.509 v3, which extensions need.
    X509_set_version(x.get(), 2);
    random_serial(x.get());
    // This pointer belongs to the certificate: entries added to it change x directly, and it must
    // not be freed.
    X509_NAME* name = X509_get_subject_name(x.get());
    if (!X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn), -1, -1, 0))
        ssl_fail("certificate name");
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    // Valid from now for 365 days, which is 31,536,000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
    X509_set_pubkey(x.get(), key);
    if (authority) {
        add_ext(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
    } else {
        add_ext(x.get(), issuer, NID_subject_alt_name, "DNS:localhost");
        add_ext(x.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would make it invalid.
    if (X509_sign(x.get(), issuer_key, EVP_sha256()) <= 0) ssl_fail("certificate signature");
    return x;
}

std::string cert_pem(X509* x) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!PEM_write_bio_X509(bio.get(), x)) ssl_fail("certificate encoding");
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    // The bytes belong to the BIO, so they are copied out before it is freed on return.
    return std::string(p, static_cast<std::size_t>(n));
}

void generate(const std::string& folder) {
    // Everything is made in memory first; the files are written afterwards,
    // certificates readable by all, keys by their owner only.
    PrivateKey ca_key = make_key();
    // The authority signs itself, so its own key is passed both as the subject's key and as the
    // issuer's.
    Cert ca = build(kAuthorityName, ca_key.get(), nullptr, ca_key.get(), true);
    std::vector<std::pair<std::string, std::pair<std::string, unsigned>>> out;
    out.push_back({"ca.crt", {cert_pem(ca.get()), 0644}});
    out.push_back({"ca.key", {private_key_pem(ca_key), 0600}});
    for (const char* leaf : {"server", "client"}) {
        PrivateKey k = make_key();
        Cert c = build(leaf, k.get(), ca.get(), ca_key.get(), false);
        out.push_back({std::string(leaf) + ".crt", {cert_pem(c.get()), 0644}});
        out.push_back({std::string(leaf) + ".key", {private_key_pem(k), 0600}});
    }
    for (auto& [name, body] : out) {
        std::string& pem = body.first;
        files::write_atomic(cert_path(folder, name.c_str()), pem, body.second);
        // Wipes the PEM text once it is on disk, so that a private key does not linger in freed
        // memory. Certificates go through the same step, though they hold no secret.
        OPENSSL_cleanse(pem.data(), pem.size());
    }
}

}  // namespace

// An empty folder gives the bare name, "certs" gives "certs/ca.crt", and "certs/" gives the same
// without a doubled separator.
std::string cert_path(const std::string& folder, const char* name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string cert_set_fault(const std::string& folder) { return fault_of(folder); }

CertSetState ensure_cert_set(const std::string& folder) {
    // Taken before the first look at the files. Two agents starting together in an empty folder
    // would otherwise both find nothing and both generate, mixing two authorities.
    FolderLock lock(folder);
    bool any = false;
    for (const char* n : kCertFiles) any = any || exists(cert_path(folder, n));
    if (!any) {
        generate(folder);
        // A new set is judged like a found one, so Generated is returned only for files that read
        // back and chain correctly.
        if (std::string f = fault_of(folder); !f.empty()) throw SecurityError(f);
        return CertSetState::Generated;
    }
    if (std::string f = fault_of(folder); !f.empty())
        throw SecurityError(f + " (no file was replaced; remove the set or supply ssl_cert_file/ssl_key_file)");
    return CertSetState::Loaded;
}

}  // namespace vk::agents
