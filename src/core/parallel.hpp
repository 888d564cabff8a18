// Running the items of one task on a few named threads at once, the caller
// waiting for them. The caller may stop waiting (Ctrl-C, its owner's stop, host
// exit) while items still run: those end in the background, each worker holding
// what its items use, and the owner's tally counts the workers still running so
// that its exit can wait for them.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vk {

// An owner's count of its helper threads still running, the workers left
// running by their caller included; `cv` is told whenever one ends. The owner
// may guard its own counts with the same `mu` and wait on the same `cv`.
struct ThreadTally {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t helpers = 0;
};

// Runs item(i) for i in [0, n) on up to `workers` threads named `name`; the
// calling thread waits (call it without holding the host), checking for Ctrl-C
// (raised here) and asking keep_waiting() every interrupt interval: when it
// answers false, or the host exits, the caller stops waiting, no further item
// starts and the items still running end in the background. The first error
// (in index order) of the items that ended is raised after the wait. item must
// own what it uses; the workers hold `tally` until they end. Which items ended.
std::vector<char> in_parallel(const std::shared_ptr<ThreadTally>& tally, std::size_t n, std::size_t workers,
                              const std::string& name, std::function<void(std::size_t)> item,
                              const std::function<bool()>& keep_waiting);

}  // namespace vk
