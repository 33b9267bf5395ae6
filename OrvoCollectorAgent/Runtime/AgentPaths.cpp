#include "OrvoCollectorAgent/Runtime/AgentPaths.h"

namespace orvo {

AgentPaths::AgentPaths(const std::string& home) : base_(home + "/Library/Application Support/Quintar Collector") {}

}  // namespace orvo
