// The shape check of a prediction-memory entry where one comes in (a session
// import, the store's read-back at construction, the savers): an entry under a
// key that the memory gates match ("TW", "MW", "TP", "MP" and longer keys that
// begin so) is a pair (input, output) whose parts are each a non-empty,
// rectangular 1-D or 2-D block of finite numbers (an array, nested lists or
// tuples) or a text of such numbers. Other keys are left to the memory
// validator.
#pragma once
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace vk::host {

// Why the gates could not read `value` as the entry under `key`; nullopt when
// they can (or when the key is none that the gates match). The host's
// interrupts pass through.
std::optional<std::string> memory_entry_fault(pybind11::handle key, pybind11::handle value);

// Drops from a memory dictionary the entries memory_entry_fault refuses,
// printing one line per entry ("[!] Dropping unreadable memory entry 'TW': ...");
// the number dropped. Anything but a dict is left as it is.
std::size_t drop_unreadable_entries(pybind11::handle memory);

}  // namespace vk::host
