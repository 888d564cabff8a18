// Console, logger and traceback output of the plain C++ layer. When the module
// is loaded by the host, the binding layer installs hooks that write through the
// host's sys.stdout, input() and the "Veskarim" logger; without them (plain C++
// use) the lines go to the standard streams.
#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace vk::io {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

struct Hooks {
    void (*print)(std::string_view line) = nullptr;                 // one line, newline added
    std::string (*input)(std::string_view prompt) = nullptr;       // may throw on EOF
    void (*log)(Level level, std::string_view msg) = nullptr;
    void (*traceback)(const std::exception* e) = nullptr;          // current/given error to stderr
    bool (*log_shows)(Level level) = nullptr;                      // whether a line at level reaches a handler
    bool (*can_ask)() = nullptr;                                    // whether someone can answer input()
};
void set_hooks(const Hooks& h);

void print(std::string_view line);
std::string input(std::string_view prompt);
// Whether a question at the console can be answered: false when standard input
// is no terminal and input() is the interpreter's own (a service, a pipe, a
// test runner), so that a caller raises a clear error instead of asking.
bool can_ask();
void log(Level level, std::string_view msg);
// Whether a line logged at this level reaches a handler of the logger (asked
// of the host's logger where there is one).
bool log_shows(Level level);
inline void log_info(std::string_view m) { log(Level::Info, m); }
inline void log_warning(std::string_view m) { log(Level::Warning, m); }
inline void log_error(std::string_view m) { log(Level::Error, m); }
inline void log_debug(std::string_view m) { log(Level::Debug, m); }
// Prints the traceback of e to standard error, the host's way when the error
// came from host code, and as a one-frame C++ traceback otherwise.
void print_traceback(const std::exception& e);

// While a LineRun is open, the lines this thread prints are held and written
// in one go (one write of the console) when the run closes, or earlier, before
// anything else of this thread reaches the console or the logger: a logger
// line that will be shown, a traceback, a prompt, or flush_lines(). Open one
// only over code that calls no user code and waits for nothing (or call
// flush_lines() before it does), so that what is printed keeps its order.
class LineRun {
public:
    LineRun();
    ~LineRun();
    LineRun(const LineRun&) = delete;
    LineRun& operator=(const LineRun&) = delete;
};
// Writes this thread's held lines now.
void flush_lines();

}  // namespace vk::io
