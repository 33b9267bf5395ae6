#pragma once

namespace orvo::collect {

class CollectorProgram;

// While the background collector runs (it holds the collector lock), a run
// at the terminal that is given the scope's digest, or finds a scope waiting
// in the queue, shows the firm's scope and takes the custodian's acceptance
// as the application does: the signed acknowledgement, then the digest in the
// queue; the agent is told, and takes the scope into use. Ends the program
// (0) once accepted; returns when no agent runs or nothing waits for an
// acceptance (the run then goes on as before). A refusal ends it as the
// gate's does.
void acceptBesideTheAgent(CollectorProgram& program);

// Records where `orvo-collect --agent` finds them the server and sources of
// this run at the terminal, with the device label given (else the one kept),
// unless settings naming this server are kept already (the application's
// choice of sources stays). Never for a run whose identity ends with it; a
// failure is logged, and the run goes on.
void keepAgentSettings(CollectorProgram& program) noexcept;

}  // namespace orvo::collect
