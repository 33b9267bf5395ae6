#pragma once
#include <map>
#include <set>
#include <string>

#include "OrvoCollectorAgent/Pass/PassEnvironment.h"

namespace orvo::pass {

// How the freeze requests of one round ended, by walk id.
struct FreezeTally {
    std::set<std::string> requested;           // settled: asked, consumed, or refused for good
    std::map<std::string, std::string> refused;  // refused for good, with the server's answer in words
    std::set<std::string> leftForLater;        // no settled answer; asked again later
    std::set<std::string> notSent;             // of those, never sent: the run was ending
    bool revoked = false;                      // the device was revoked; nothing more was asked
};

// Asks the server to freeze every walk that is complete. Never throws.
void requestFreeze(const PassEnvironment& env) noexcept;
// The same, saying how each request ended. Never throws.
FreezeTally requestFreezes(const PassEnvironment& env) noexcept;

}  // namespace orvo::pass
