/*
 * Writes the program's report and failure lines, each built whole and sent in one write with a
 * flush, and adds terminal control sequences only when the stream is the process's own and a
 * terminal.
 */
#include "orvo_collect/Terminal.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include "orvo_collect/CollectorExit.h"

namespace orvo::collect {

void Terminal::writeError(std::string_view message) const {
    std::string line;
    line.reserve(message.size() + 20);
    // The carriage return and erase-line sequence remove a progress line left on the terminal
    // before the failure is shown.
    if (&err_ == &std::cerr && ::isatty(STDERR_FILENO) == 1) line += "\r\033[K";
    line += "orvo-collect: ";
    line += message;
    line += '\n';
    err_.write(line.data(), static_cast<std::streamsize>(line.size()));
    err_.flush();
}

void Terminal::fail(std::string_view message, int status) const {
    writeError(message);
    // The listener hears the message before CollectorExit unwinds the stack.
    if (failureHeard_ && *failureHeard_) (*failureHeard_)(message);
    throw CollectorExit(status);
}

void Terminal::printLine(std::string_view text) const {
    // On a terminal the line first clears what a progress line left there.
    std::string line = outputIsTerminal() ? "\033[K" : "";
    line += text;
    line += '\n';
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

bool Terminal::inputIsTerminal() const { return &in_ == &std::cin && ::isatty(STDIN_FILENO) == 1; }

bool Terminal::outputIsTerminal() const { return &out_ == &std::cout && ::isatty(STDOUT_FILENO) == 1; }

}  // namespace orvo::collect
