// One record's log lines (an agent's frame: its signing line and its sent
// line) asking the logger once. While a LevelRun is open, the logger is asked
// at most once per level on this thread whether a line at that level reaches a
// handler (io::log_shows, and io::log itself); the answer holds until the
// outermost run closes. Open one over the few steps of one record, not over a
// wait. (Implemented beside the console, core/console.cpp.)
#pragma once

namespace vk::io {

class LevelRun {
public:
    LevelRun();
    ~LevelRun();
    LevelRun(const LevelRun&) = delete;
    LevelRun& operator=(const LevelRun&) = delete;
};

}  // namespace vk::io
