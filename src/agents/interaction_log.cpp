/*
 * Appends a record, then trims the table to its bounds.
 */
#include "agents/interaction_log.hpp"

namespace vk::agents {

void log_interaction(InteractionTable& table, const Value& agent_id, const Interaction& record) {
    const std::size_t n = table.append(agent_id, record);
    if (n > kLogRecords) table.drop_oldest_records(n - kLogRecords);
    // Stops when the table yields no agent, or the loop might never end.
    while (table.agents() > kLogAgents)
        if (!table.drop_least_recent()) break;
}

}  // namespace vk::agents
