#include "core/console.hpp"
#include "core/level_run.hpp"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>

namespace vk::io {
namespace {
Hooks g_hooks;
std::mutex g_stream_mutex;

// The lines held by this thread's open runs, newline-separated (no final newline).
struct HeldLines {
    int depth = 0;
    bool any = false;
    std::string text;
};
thread_local HeldLines t_held;

// The logger's answers of this thread's open level runs, by level / 10 (-1: not asked yet).
struct KnownLevels {
    int depth = 0;
    signed char shows[6] = {-1, -1, -1, -1, -1, -1};
};
thread_local KnownLevels t_levels;

// g_hooks.log_shows(level), asked once per open level run.
bool hook_shows(Level level) {
    KnownLevels& k = t_levels;
    const int i = static_cast<int>(level) / 10;
    if (k.depth == 0 || i < 0 || i > 5) return g_hooks.log_shows(level);
    if (k.shows[i] < 0) k.shows[i] = g_hooks.log_shows(level) ? 1 : 0;
    return k.shows[i] != 0;
}

void write_line(std::string_view line) {
    if (g_hooks.print) return g_hooks.print(line);
    std::lock_guard<std::mutex> lk(g_stream_mutex);
    std::cout << line << '\n' << std::flush;
}
}  // namespace

void set_hooks(const Hooks& h) { g_hooks = h; }

void print(std::string_view line) {
    HeldLines& h = t_held;
    if (h.depth > 0) {
        if (h.any) h.text += '\n';
        h.text.append(line);
        h.any = true;
        return;
    }
    write_line(line);
}

void flush_lines() {
    HeldLines& h = t_held;
    if (!h.any) return;
    std::string text = std::move(h.text);
    h.text.clear();
    h.any = false;
    write_line(text);
}

LineRun::LineRun() { ++t_held.depth; }

LineRun::~LineRun() {
    if (--t_held.depth == 0) {
        try {
            flush_lines();
        } catch (...) {
            // The console hook reports its own failures; nothing leaves a destructor.
        }
    }
}

LevelRun::LevelRun() { ++t_levels.depth; }

LevelRun::~LevelRun() {
    KnownLevels& k = t_levels;
    if (--k.depth == 0)
        for (signed char& s : k.shows) s = -1;
}

std::string input(std::string_view prompt) {
    flush_lines();
    if (g_hooks.input) return g_hooks.input(prompt);
    std::cout << prompt << std::flush;
    std::string s;
    std::getline(std::cin, s);
    return s;
}

bool can_ask() {
    if (g_hooks.can_ask) return g_hooks.can_ask();
    return ::isatty(0) != 0;
}

bool log_shows(Level level) {
    if (g_hooks.log_shows) return hook_shows(level);
    return g_hooks.log || level >= Level::Warning;
}

void log(Level level, std::string_view msg) {
    if (g_hooks.log) {
        // The logger is asked once: a line it would not pass on is not handed
        // to it (its own log call would only ask the same and drop it).
        if (g_hooks.log_shows && !hook_shows(level)) return;
        // Held lines go first (a handler may print).
        flush_lines();
        return g_hooks.log(level, msg);
    }
    if (t_held.any && (!g_hooks.log_shows || hook_shows(level))) flush_lines();
    if (level < Level::Warning) return;
    std::lock_guard<std::mutex> lk(g_stream_mutex);
    std::cerr << msg << '\n';
}

void print_traceback(const std::exception& e) {
    flush_lines();
    if (g_hooks.traceback) return g_hooks.traceback(&e);
    std::lock_guard<std::mutex> lk(g_stream_mutex);
    std::cerr << "Traceback (most recent call last):\n  (C++)\n" << e.what() << '\n';
}

}  // namespace vk::io
