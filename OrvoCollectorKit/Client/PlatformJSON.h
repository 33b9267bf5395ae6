#pragma once
#include <string>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// JSON text in the form of the platform's JSON writer with its default settings,
// used for the bodies the server reads that way (upload completion, heartbeat):
// members in the order they were given, no whitespace, "/" written as "\/",
// other characters escaped only where JSON requires it. Not canonical text.
namespace PlatformJSON {

std::string write(const JSONValue& value);

}  // namespace PlatformJSON
}  // namespace orvo
