/*
 * Builds a short status line from a client error, filtering the server's code to letters, digits,
 * underscore and hyphen and keeping at most 64 of them: status 429 with the code "rate limited!"
 * gives "HTTP 429: ratelimited".
 */
#include "OrvoCollectorAgent/Pass/AnswerWords.h"

namespace orvo::pass {

std::string answerWords(const CollectorClientError& error) {
    std::string code;
    for (const char c : error.code().value_or(""))
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            code += c;
    return "HTTP " + std::to_string(error.status()) + (code.empty() ? std::string() : ": " + code.substr(0, 64));
}

}  // namespace orvo::pass
