#pragma once
#include <string>

namespace orvo::collect {

class CollectorProgram;

// status, pause or resume: answered from the queue database alone, with no
// server; ends the program.
[[noreturn]] void runLocalCommand(CollectorProgram& program, const std::string& command);

}  // namespace orvo::collect
