#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvo {

// Failures of the queue store that are not SQLite's own.
class CollectorStoreError : public std::runtime_error {
public:
    enum class Case { invalidTransition, schemaTooNew, unknownEntry };

    // The raw names of the entry's state and of the state asked for.
    static CollectorStoreError invalidTransition(std::string from, std::string to);
    // The schema_version found in a file written by a newer schema.
    static CollectorStoreError schemaTooNew(std::int64_t version);
    // The entry (or, when recording a source, the walk) does not exist.
    static CollectorStoreError unknownEntry();

    Case errorCase() const noexcept { return case_; }
    const std::string& from() const noexcept { return from_; }
    const std::string& to() const noexcept { return to_; }
    std::int64_t version() const noexcept { return version_; }

    friend bool operator==(const CollectorStoreError& a, const CollectorStoreError& b) noexcept {
        return a.case_ == b.case_ && a.from_ == b.from_ && a.to_ == b.to_ && a.version_ == b.version_;
    }

private:
    CollectorStoreError(Case c, std::string from, std::string to, std::int64_t version);
    Case case_;
    std::string from_;
    std::string to_;
    std::int64_t version_ = 0;
};

}  // namespace orvo
