#include "core/files.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/errors.hpp"
#include "core/random.hpp"

namespace vk::files {

namespace {

// A descriptor closed when the scope ends.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; the errno of a failed close, else 0.
    int close_now() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0 ? 0 : errno;
    }
};

std::pair<std::string, std::string> split_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void write_fully(int fd, std::string_view bytes, const std::string& path) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void write_atomic(const std::string& path, std::string_view bytes, std::optional<unsigned> mode) {
    if (path.empty()) throw OSError(ENOENT, path);
    const auto [dir, base] = split_dir(path);
    if (base.empty()) throw OSError(EISDIR, path);
    // A hidden name of our own beside the target, never an existing file.
    const std::string tmp = (dir == "/" ? std::string("/") : dir + "/") + "." + base + "." + rnd::token_hex(8) + ".tmp";
    const mode_t create_mode = mode ? static_cast<mode_t>(*mode & 0777) : 0666;
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode));
    if (fd.fd < 0) throw OSError(errno, path);
    bool renamed = false;
    try {
        struct stat old {};
        if (mode) {
            if (::fchmod(fd.fd, create_mode) != 0) throw OSError(errno, path);
        } else if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            (void)::fchmod(fd.fd, old.st_mode & 0777);
        }
        write_fully(fd.fd, bytes, path);
        if (::fsync(fd.fd) != 0) throw OSError(errno, path);
        if (const int e = fd.close_now()) throw OSError(e, path);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(errno, path);
        renamed = true;
    } catch (...) {
        if (!renamed) ::unlink(tmp.c_str());
        throw;
    }
    // The rename itself reaches the disk with the folder's entry.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) (void)::fsync(d.fd);
}

void make_dirs(const std::string& path, int mode) {
    if (path.empty()) throw OSError(ENOENT, path);
    std::size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && part != "/") {
            if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
                const int e = errno;
                struct stat st {};
                if (e != EEXIST || ::stat(part.c_str(), &st) != 0) throw OSError(e == EEXIST ? errno : e, path);
                if (!S_ISDIR(st.st_mode)) throw OSError(pos == std::string::npos ? EEXIST : ENOTDIR, path);
            }
        }
        if (pos == std::string::npos) break;
    }
}

std::string read_all(const std::string& path, std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) throw OSError(errno, path);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw OSError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
    std::string out;
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= max_bytes)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            throw ValueError("file '" + path + "' is larger than " + std::to_string(max_bytes) + " bytes");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::vector<std::string> glob(const std::string& pattern) {
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &g);
    struct Free {
        glob_t* g;
        ~Free() { ::globfree(g); }
    } free_it{&g};
    if (rc == GLOB_NOSPACE) throw std::bad_alloc();
    std::vector<std::string> names;
    if (rc == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i) names.emplace_back(g.gl_pathv[i]);
    return names;
}

}  // namespace vk::files
