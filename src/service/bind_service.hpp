// What the message queues' binding offers other bind files.
#pragma once
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "service/message_queue.hpp"

namespace vk::service {

// Registers a C++ handler on the queue behind a host AsyncMessageQueue object;
// its `handlers` table shows `shown` for it. False (nothing registered) for any
// other object.
bool register_native_handler(pybind11::handle queue, const std::string& message_type, MessageHandler handler,
                             pybind11::handle shown);

}  // namespace vk::service
