#pragma once
#include <map>
#include <set>
#include <string>

#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "OrvoCollectorAgent/Pass/ScopeSetup.h"

namespace orvo::collect {

// Uploads the queued entries whose tier may move now through the scope's
// drain, then asks for the freezes that are due. Never throws.
void drainQueue(const PassEnvironment& env, const ScopeSetup& scope) noexcept;

// How the freeze requests of one round ended, by walk id.
struct FreezeTally {
    std::set<std::string> requested;           // settled: asked, consumed, or refused for good
    std::map<std::string, std::string> refused;  // refused for good, with the server's answer in words
    std::set<std::string> leftForLater;        // no settled answer; asked again later
    bool revoked = false;                      // the device was revoked; nothing more was asked
};

// "HTTP <status>" and the server's error code, kept to the characters an
// error code has (the text comes from the server and goes to a terminal).
std::string answerWords(const CollectorClientError& error);

// Asks the server to freeze every walk that is complete. Never throws.
void requestFreeze(const PassEnvironment& env) noexcept;
// The same, saying how each request ended. Never throws.
FreezeTally requestFreezes(const PassEnvironment& env) noexcept;

}  // namespace orvo::collect
