#include "core/console.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

namespace vk::io {
namespace {
Hooks g_hooks;
std::mutex g_stream_mutex;
}  // namespace

void set_hooks(const Hooks& h) { g_hooks = h; }

void print(std::string_view line) {
    if (g_hooks.print) return g_hooks.print(line);
    std::lock_guard<std::mutex> lk(g_stream_mutex);
    std::cout << line << '\n' << std::flush;
}

std::string input(std::string_view prompt) {
    if (g_hooks.input) return g_hooks.input(prompt);
    std::cout << prompt << std::flush;
    std::string s;
    std::getline(std::cin, s);
    return s;
}

void log(Level level, std::string_view msg) {
    if (g_hooks.log) return g_hooks.log(level, msg);
    if (level < Level::Warning) return;
    std::lock_guard<std::mutex> lk(g_stream_mutex);
    std::cerr << msg << '\n';
}

void print_traceback(const std::exception& e) {
    if (g_hooks.traceback) return g_hooks.traceback(&e);
    std::lock_guard<std::mutex> lk(g_stream_mutex);
    std::cerr << "Traceback (most recent call last):\n  (C++)\n" << e.what() << '\n';
}

}  // namespace vk::io
