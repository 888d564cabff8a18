/*
 * Works out the path of the database file from the environment and creates the directories and the
 * file with owner-only modes. prepare_file is meant to run before the database is opened; it
 * checks the owner of a file that is already there.
 */
#include "store/location.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/errors.hpp"

namespace vk::store {
namespace {

// An empty HOME counts as unset, and the user's entry in the password database is asked next.
std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Failures are not reported.
void make_dirs(const std::string& dir) {
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (!partial.empty()) ::mkdir(partial.c_str(), 0700);  // existing parts are left as they are
    }
}

}  // namespace

std::string data_dir() {
    std::string base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') base = x;
    else base = home_dir() + "/.local/share";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string dir = base + "/Veskarim";
    make_dirs(dir);
    return dir;
}

std::string join(const std::string& base, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

std::string absolute(const std::string& path) {
    // If the working directory cannot be determined, the path is returned unchanged.
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void check_owner(const std::string& path) {
    struct stat st;
    // A missing path, or one that is not a regular file, passes.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid())
        throw PermissionError("database file " + path + " belongs to another user; refusing to use it");
}

void prepare_file(const std::string& path) {
    // O_EXCL makes the test for existence and the creation a single step.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    // Any failure but an existing file (a missing directory, no permission) is the open's to report.
    if (errno == EEXIST) check_owner(path);
}

}  // namespace vk::store
