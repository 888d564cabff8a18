// Console tools of the pipeline: the session menu, the writable-path check and
// the save dialogue.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fallback.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "pipeline/hooks.hpp"

namespace vk::pipeline {

namespace {

// ---- paths as the host's os.path sees them

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The NUL test comes first because c_str() would end at that byte and the call would then examine
// a different, shorter path.
bool stat_of(const std::string& path, struct stat& st) { return !has_nul(path) && ::stat(path.c_str(), &st) == 0; }

// Any failure of stat counts as absent, which includes a link whose target is missing and a path
// that may not be searched.
bool exists(const std::string& path) {
    struct stat st;
    return stat_of(path, st);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat_of(path, st) && S_ISDIR(st.st_mode);
}

// access answers for the real user id and looks at permissions only, which is why
// validate_writable_path goes on to probe_write.
bool writable(const std::string& path) { return !has_nul(path) && ::access(path.c_str(), W_OK) == 0; }

// os.path.dirname
std::string dirname(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    std::string head = path.substr(0, slash + 1);
    // Trailing slashes are removed unless the head consists of nothing else: "/a/b" gives "/a",
    // while "/b" keeps "/". A name without a slash has already returned the empty string.
    if (head.find_first_not_of('/') != std::string::npos) head.erase(head.find_last_not_of('/') + 1);
    return head;
}

// os.path.join(dir, name)
std::string join(const std::string& dir, const std::string& name) {
    // The name is always appended, even one that starts with a slash. The callers here pass bare
    // file names, for which this makes no difference.
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// str.strip(): white space as the host sees it, at both ends.
std::string strip(const std::string& s) {
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = begin + s.size();
    // A first position equal to the size means that no visible character has been found yet. If
    // that is still so at the end, the text was empty or all white space and the result is empty.
    std::size_t first = s.size(), last = 0;
    for (const unsigned char* p = begin; p < end;) {
        unsigned cp = 0;
        std::size_t n = utf8::decode(p, end, cp);
        // A byte that cannot be decoded is taken as one visible character. This keeps it in the
        // result and makes the loop advance, where a length of 0 would never end.
        if (n == 0) n = 1, cp = 0xFFFD;
        if (!text::is_space(cp)) {
            const auto at = static_cast<std::size_t>(p - begin);
            if (first == s.size()) first = at;
            // Holds the end of the latest visible character, so after the loop it marks where
            // trailing white space begins, even after a character of several bytes.
            last = at + n;
        }
        p += n;
    }
    return first == s.size() ? std::string() : s.substr(first, last - first);
}

// str.strip(c) for one ASCII character.
std::string strip_char(const std::string& s, char c) {
    const auto first = s.find_first_not_of(c);
    if (first == std::string::npos) return "";
    // Whole runs are removed at both ends while the character is kept inside: for x, "xxaxbx"
    // becomes "axb".
    return s.substr(first, s.find_last_not_of(c) - first + 1);
}

// "data_" + the local time as %Y%m%d_%H%M%S + ".pkl"
std::string default_file_name() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return std::string("data_") + buf + ".pkl";
}

// The probe: a file of its own in `dir` (created exclusively, never through a
// link, with a name no other check uses), written and removed again whatever
// happens. Throws OSError.
void probe_write(const std::string& dir) {
    const std::string base = join(dir, ".test_write_" + std::to_string(::getpid()) + "_");
    std::string probe;
    int fd = -1;
    // Only a name that is already taken leads to another try with a fresh random part; any other
    // error is thrown at once, since a new name would not help.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        probe = base + rnd::token_hex(8);
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) throw OSError(errno, probe);
    }
    // Reached only when all 16 names were taken, so the error is given as EEXIST.
    if (fd < 0) throw OSError(EEXIST, probe);
    int err = 0;
    const char text[] = "test";
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so the loop continues from what is done until all 4
    // are written. An interrupted call leaves err at 0 and is simply repeated.
    while (done < 4 && !err) {
        const ssize_t n = ::write(fd, text + done, 4 - done);
        if (n < 0 && errno != EINTR) err = errno;
        else if (n > 0) done += static_cast<std::size_t>(n);
    }
    // Closing and removing are attempted even after a failed write, so the probe does not stay
    // behind. The first error is kept, because it is the one that explains the failure.
    if (::close(fd) != 0 && !err) err = errno;
    if (::unlink(probe.c_str()) != 0 && !err) err = errno;
    if (err) throw OSError(err, probe);
}

const char* const kTips[] = {"Tips:", "  - Use a path in your home directory: ~/Documents/myfile.pkl",
                             "  - Make sure the directory exists and is writable",
                             "  - Try saving to Desktop or Documents folder"};

}  // namespace

// ---- the session menu -------------------------------------------------------------------------

void session_menu(const SessionOps& ops) {
    or_report("[-] Warning! Error detected during session availability: ", [&] {
        io::print("=== CROSS SESSION MEMORY AVAILABILITY AND TRANSFER ===");
        io::print("1. Export memory session");
        io::print("2. Import memory session");
        io::print("3. Sync with another device");
        io::print("4. List sessions");
        const std::string choice = io::input("[=] Choose Options [1/2/3/4]: ");
        std::string name;
        // Option 3 asks for an address of its own further down, so it skips this question.
        if (choice != "3")
            name = io::input(
                "[=] Insert filename name to export or import or list session (ex. name: memory_session): ");
        if (choice == "1") {
            if (name.empty()) {
                io::print("[-] Invalid filename!");
                return;
            }
            io::print("[+] Exporting memory session with name " + name + "...");
            ops.export_session(name);
            io::print("🚀 " + name + " successfully exported as json!");
        } else if (choice == "2") {
            // The extension is added for an import only; the export operation receives the bare
            // name.
            const std::string file = name + ".json";
            io::print("[=] Importing memory session, filename: " + file + "...");
            ops.import_session(file);
            io::print("[+] Successfully imported " + file + "! ");
        } else if (choice == "3") {
            const std::string address = io::input("[=] Insert ip number of your device for syncing: ");
            if (address.empty()) {
                io::print("[-] Invalid filename!");
                return;
            }
            io::print("[=] Syncing with device to export memory session...");
            ops.sync_with_device(address);
        } else if (choice == "4") {
            io::print("[=] Listing sessions...");
            io::print("[!] Note: you must put the common name of memory sessions you have, (ex: memory_sessions)");
            io::print("if your most memory sessions you have contains memory_ name in front, insert it in the input.");
            ops.list_sessions(name);
        } else {
            io::print("[-] Invalid options! ");
        }
    });
}

// ---- the writable-path check --------------------------------------------------------------------

std::string expand_user(const std::string& path) {
    // Handles "~" and "~user" at the start only. When the user is unknown the path comes back
    // unchanged, so the tilde is then taken as part of an ordinary name.
    if (path.empty() || path[0] != '~') return path;
    auto slash = path.find('/', 1);
    // A path without a slash is all user part, so "~" alone gives position 1 and takes the branch
    // for the current user, just as "~/x" does.
    if (slash == std::string::npos) slash = path.size();
    std::string home;
    if (slash == 1) {
        if (const char* h = std::getenv("HOME")) {
            home = h;
        } else {
            // Without HOME in the environment, the current user's home is taken from the password
            // database.
            const passwd* pw = ::getpwuid(::getuid());
            if (!pw) return path;
            home = pw->pw_dir;
        }
    } else {
        // The name lies between the tilde and the slash: in "~user/x" the slash is at 5, so 4
        // characters are taken from position 1.
        const passwd* pw = ::getpwnam(path.substr(1, slash - 1).c_str());
        if (!pw) return path;
        home = pw->pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    // The home directory has lost its trailing slashes, so the slash that begins the rest is not
    // doubled: "/home/u/" and "~/a" give "/home/u/a". With a home of "/", a lone "~" leaves
    // nothing, which the next line turns back into "/".
    std::string out = home + path.substr(slash);
    return out.empty() ? "/" : out;
}

// The tests run from cheap to costly, and the first that fails supplies the message. Standard
// exceptions are turned into a false result, so callers look at the flag and need no handler for
// them.
std::pair<bool, std::string> validate_writable_path(const std::string& given) {
    try {
        // No file can be written at an empty name or at one holding a NUL byte.
        if (given.empty()) return {false, "Validation error: the path is empty"};
        if (has_nul(given)) return {false, "Validation error: embedded null byte"};
        const std::string path = expand_user(given);
        std::string dir = dirname(path);
        // A bare file name has no directory part and belongs to the current directory.
        if (dir.empty()) dir = ".";
        if (!exists(dir)) return {false, "Directory does not exist: " + dir};
        if (!writable(dir)) return {false, "No write permission for directory: " + dir};
        // A missing file is fine, since only its directory has to be writable; an existing one
        // must be writable as well.
        if (exists(path) && !writable(path)) return {false, "File exists but is not writable: " + path};
        // Only a regular file is ever replaced (a folder gets a file name first).
        struct stat st {};
        if (stat_of(path, st) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return {false, "File exists but is not a regular file: " + path};
        try {
            // Permissions alone do not show that a file can be created and filled, for instance on
            // a full disk, so one is really written in the target directory.
            probe_write(dir);
        } catch (const OSError& e) {
            return {false, std::string("Write test failed: ") + e.what()};
        }
        return {true, "Path is writable"};
    } catch (const std::exception& e) {
        return {false, std::string("Validation error: ") + e.what()};
    }
}

// ---- the save dialogue ----------------------------------------------------------------------------

void save_with_feedback(const std::optional<std::string>& suggested_path,
                        const std::function<std::string()>& serialise) {
    io::print("\n" + std::string(50, '='));
    if (suggested_path) io::print("|| Suggested path: " + *suggested_path);
    std::string path = strip(io::input("|| Enter path to save pickle file (or 'cancel' to skip): "));
    // The word is recognised in any case and with white space around it, but not inside quotes,
    // which are removed only afterwards.
    if (text::lower(path) == "cancel") {
        io::print("|| Save cancelled.");
        return;
    }
    // The quotes must go before the expansion, because a tilde is recognised only as the first
    // character: a quoted "~/a.pkl" would otherwise keep it. Double quotes are removed first, then
    // single ones.
    path = expand_user(strip_char(strip_char(path, '"'), '\''));
    // For a folder the path is extended by a generated name before the check, so the check and the
    // save both see the final file.
    if (is_dir(path)) {
        const std::string name = default_file_name();
        path = join(path, name);
        io::print("|| Using filename: " + name);
    }
    // An empty answer is not taken as a cancel; it fails this check and is answered with the
    // message and the tips.
    const auto [valid, message] = validate_writable_path(path);
    if (!valid) {
        io::print("✗ Invalid path: " + message);
        for (const char* tip : kTips) io::print(tip);
        return;
    }
    try {
        // The whole object is serialised before the file is touched, and the file
        // is replaced in one step: a failed save leaves the old file as it was.
        const std::string bytes = serialise();
        const std::string dir = dirname(path);
        // A bare file name has no directory to create. For other paths the directory existed
        // during the check, so this call matters only if it has vanished since.
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) throw OSError(ec.value(), dir);
        }
        if (path.empty()) throw OSError(ENOENT, path);
        files::write_atomic(path, bytes);
        io::print("✓ Successfully saved to: " + path);
    } catch (const OSError& e) {
        // The two permission errors get advice to choose another place; other system errors are
        // reported by their text alone.
        if (e.err == EACCES || e.err == EPERM) {
            io::print(std::string("✗ Permission denied: ") + e.what());
            io::print("|| Try a different location (like your Desktop or Documents folder)");
        } else {
            io::print(std::string("✗ Save failed: ") + e.what());
        }
    } catch (const PassThrough&) {
        // This handler and the next stand before the general one so that these two kinds of
        // exception leave the function and are not reported as a failed save.
        throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("✗ Save failed: ") + e.what());
    }
}

}  // namespace vk::pipeline
