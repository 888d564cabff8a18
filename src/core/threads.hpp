// Names of the library's own threads. A thread names itself once when it
// starts: the system sees the first 15 bytes (ps, top, gdb), and the host sees
// the whole name as threading.current_thread().name whenever the thread runs
// host code or logs, so log records carry it as their threadName.
#pragma once
#include <string>

namespace vk {

void set_thread_name(const std::string& name);
// The calling thread's name given to set_thread_name, empty when it has none.
const std::string& thread_name();

}  // namespace vk
