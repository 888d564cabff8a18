#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "core/errors.hpp"
#include "core/random.hpp"

namespace vk::files {

namespace {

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

// The temporaries of a target are "." + its name + "." + 16 hex digits + ".tmp";
// the writer holds an exclusive flock on its temporary while it lives, so one
// that nobody holds is the leftover of a killed write.
constexpr std::size_t kTokenDigits = 16;

bool is_temporary_of(std::string_view name, std::string_view base) {
    const std::size_t want = 1 + base.size() + 1 + kTokenDigits + 4;
    if (name.size() != want || name[0] != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.')
        return false;
    if (name.substr(want - 4) != ".tmp") return false;
    for (char c : name.substr(2 + base.size(), kTokenDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Removes the stale temporaries of `base` in `dir`: regular files of the
// temporaries' pattern whose lock can be taken at once. Best effort: a folder
// that cannot be listed or a file that cannot be opened is left as it is.
void remove_stale_temporaries(const std::string& dir, const std::string& base) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return;
    const int listing = ::dup(d.fd);
    if (listing < 0) return;
    DIR* dp = ::fdopendir(listing);
    if (!dp) {
        ::close(listing);
        return;
    }
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(dp))
        if (is_temporary_of(e->d_name, base)) candidates.emplace_back(e->d_name);
    ::closedir(dp);
    for (const std::string& name : candidates) {
        Fd f(::openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (f.fd < 0) continue;
        struct stat st {};
        if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
        // The name may have moved on since it was opened: remove it only while it
        // still names the file that is locked.
        struct stat now {};
        if (::fstatat(d.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            (void)::unlinkat(d.fd, name.c_str(), 0);
    }
}

// Why the file described by `st` may not hold security records; empty when it may.
std::string private_file_fault(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", unsigned(st.st_mode & 0777));
        return std::string("group or others may write it (mode ") + mode + ")";
    }
    return {};
}

}  // namespace

bool is_absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

std::string join(const std::string& a, const std::string& b) {
    if (is_absolute(b) || a.empty()) return b;
    return a.back() == '/' ? a + b : a + '/' + b;
}

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

int Fd::close_now() {
    const int f = fd;
    fd = -1;
    return ::close(f) == 0 ? 0 : errno;
}

Fd open_private(const std::string& path, int flags, std::string_view what, bool follow_links, unsigned create_mode) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    const int all = flags | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    Fd fd(::open(path.c_str(), all, static_cast<mode_t>(create_mode & 0777)));
    struct stat st {};
    auto refuse = [&](const std::string& why) {
        return SecurityError("[-] Refusing the " + std::string(what) + " '" + path + "': " + why);
    };
    if (!fd) {
        const int err = errno;
        if (err == ENOENT && !(flags & O_CREAT)) return fd;
        // A link, a FIFO without a reader or a folder fail the open itself.
        const int seen = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (seen == 0) {
            std::string why = private_file_fault(st);
            if (!why.empty()) throw refuse(why);
        }
        throw OSError(err, path);
    }
    if (::fstat(fd.fd, &st) != 0) throw OSError(errno, path);
    std::string why = private_file_fault(st);
    if (!why.empty()) throw refuse(why);
    return fd;
}

void check_replaceable(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // missing (or unreachable: the write reports it)
    if (S_ISREG(st.st_mode)) return;
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
    throw OSError(EINVAL, path, "Not a regular file, refusing to replace it");
}

void write_atomic(const std::string& path, std::string_view bytes, std::optional<unsigned> mode) {
    if (path.empty()) throw OSError(ENOENT, path);
    const auto [dir, base] = split_dir(path);
    if (base.empty()) throw OSError(EISDIR, path);
    const mode_t create_mode = mode ? static_cast<mode_t>(*mode & 0777) : 0600;
    check_replaceable(path);
    remove_stale_temporaries(dir, base);
    // A hidden name of our own beside the target, never an existing file, held
    // locked until it is renamed or removed.
    std::string tmp;
    int fdnum = -1;
    for (int attempt = 0; attempt < 16 && fdnum < 0; ++attempt) {
        tmp = (dir == "/" ? std::string("/") : dir + "/") + "." + base + "." + rnd::token_hex(kTokenDigits / 2) + ".tmp";
        fdnum = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
        if (fdnum < 0) {
            if (errno == EEXIST) continue;
            throw OSError(errno, path);
        }
        if (::flock(fdnum, LOCK_EX) == 0) {
            // Another writer's clean-up may have taken it for a leftover between
            // the creation and the lock: then it is gone, and a new name is drawn.
            struct stat st {};
            if (::fstat(fdnum, &st) == 0 && st.st_nlink == 0) {
                ::close(fdnum);
                fdnum = -1;
            }
        }
    }
    if (fdnum < 0) throw OSError(EEXIST, path);
    Fd fd(fdnum);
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
        // Checked again just before the rename: a special file made meanwhile stays.
        check_replaceable(path);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(errno, path);
        renamed = true;  // the lock goes with the descriptor; the data is on disk already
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
