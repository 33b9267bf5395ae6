#pragma once
#include <string>

#include "OrvoCollectorKit/Client/CollectorClientError.h"

namespace orvo::pass {

// "HTTP <status>" and the server's error code, kept to the characters an
// error code has (the text comes from the server and goes to a terminal).
std::string answerWords(const CollectorClientError& error);

}  // namespace orvo::pass
