#pragma once
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>

namespace orvo::collect {

// The program's standard streams, and its two ways of talking to the
// custodian: a report line on standard output, and a failure line on
// standard error that ends the program.
class Terminal {
public:
    Terminal(std::istream& in, std::ostream& out, std::ostream& err) : in_(in), out_(out), err_(err) {}

    std::istream& in() const { return in_; }
    std::ostream& out() const { return out_; }
    std::ostream& err() const { return err_; }

    // "orvo-collect: <message>\n" on standard error in one write, then ends
    // the program with `status` (throws CollectorExit).
    [[noreturn]] void fail(std::string_view message, int status) const;
    // Hears the message of every fail() before the program ends (the agent
    // keeps it as its last word for status).
    void onFailure(std::function<void(std::string_view)> heard) {
        failureHeard_ = std::make_shared<const std::function<void(std::string_view)>>(std::move(heard));
    }
    // The same line without ending the program.
    void writeError(std::string_view message) const;
    // The text and a line feed on standard output.
    void printLine(std::string_view text) const;
    // Standard input is the process's own and a terminal (a person can be asked).
    bool inputIsTerminal() const;
    // Standard output is the process's own and a terminal (a progress line can be drawn).
    bool outputIsTerminal() const;

private:
    std::istream& in_;
    std::ostream& out_;
    std::ostream& err_;
    std::shared_ptr<const std::function<void(std::string_view)>> failureHeard_;
};

}  // namespace orvo::collect
