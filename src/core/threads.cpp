/*
 * Keeps each thread's full name thread-local; the system gets a cut, as Linux refuses names over
 * 15 bytes.
 */
#include "core/threads.hpp"

#include <pthread.h>

namespace vk {
namespace {
thread_local std::string t_name;
}  // namespace

void set_thread_name(const std::string& name) {
    t_name = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& thread_name() { return t_name; }

}  // namespace vk
