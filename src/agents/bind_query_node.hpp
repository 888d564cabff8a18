// The host side of the node registry: a host object presented as a node.
#pragma once
#include <pybind11/pybind11.h>

#include "agents/query_node.hpp"

namespace vk::agents::bind {
namespace py = pybind11;

// The node the registry sees for a host object: its id(), its value and a
// reference to it (GIL held). Binding code that admits a peer natively
// (QueryNode::establish_peer_nodes, called without the GIL) presents it so.
NodeRef host_node(py::handle node);

}  // namespace vk::agents::bind
