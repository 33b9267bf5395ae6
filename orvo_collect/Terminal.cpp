#include "orvo_collect/Terminal.h"

#include <string>

#include "orvo_collect/CollectorExit.h"

namespace orvo::collect {

void Terminal::writeError(std::string_view message) const {
    std::string line;
    line.reserve(message.size() + 15);
    line += "orvo-collect: ";
    line += message;
    line += '\n';
    err_.write(line.data(), static_cast<std::streamsize>(line.size()));
    err_.flush();
}

void Terminal::fail(std::string_view message, int status) const {
    writeError(message);
    throw CollectorExit(status);
}

void Terminal::printLine(std::string_view text) const {
    std::string line(text);
    line += '\n';
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
}

}  // namespace orvo::collect
