// The agent's interaction log: what happened with each agent, bounded to the
// newest records of the most recent agents. Plain C++ over the log's table as
// the host holds it (the agent's agent_comm_log, which may be replaced).
#pragma once
#include <cstddef>

#include "core/value.hpp"

namespace vk::agents {

constexpr std::size_t kLogRecords = 1000, kLogAgents = 1000;

// One record's members (its time is the table's to stamp).
struct Interaction {
    Value type, confidence, details;
};

// The log's table: records by agent, the least recent agent first.
class InteractionTable {
public:
    virtual ~InteractionTable() = default;
    // The agent's records moved to the most recent end (an empty list put
    // there when it has none) and the record, stamped now, appended: their count.
    virtual std::size_t append(const Value& agent_id, const Interaction& record) = 0;
    // The oldest n records of the agent appended to last dropped.
    virtual void drop_oldest_records(std::size_t n) = 0;
    // How many agents the table holds.
    virtual std::size_t agents() = 0;
    // The least recent agent dropped: false when the table gave none.
    virtual bool drop_least_recent() = 0;
};

// Records what happened with an agent; the least recent agents and the
// oldest records go first.
void log_interaction(InteractionTable& table, const Value& agent_id, const Interaction& record);

}  // namespace vk::agents
