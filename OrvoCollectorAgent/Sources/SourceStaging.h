#pragma once
#include <map>
#include <stdexcept>
#include <string>

#include "OrvoCollectorKit/Walk/FileInfo.h"
#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// A folder of the staging area that cannot be made, or derived content that
// cannot be written there: the system's own failure, not the source's data.
// Carries the errno name of the failing call.
class StagingError : public std::runtime_error {
public:
    explicit StagingError(std::string code);
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// Content that a source derives (a message row, a rendered contact), written
// into the staging area.
namespace DerivedObject {

// Writes the bytes to "<folder>/<name>.<extension>" atomically (a 0600 file
// written aside, then renamed into place), making the folder 0700 first.
// Returns the path. Throws StagingError; the file is then absent or unchanged.
std::string write(const Bytes& bytes, const std::string& folder, const std::string& name,
                  const std::string& extension);

}  // namespace DerivedObject

// "mtime", "birthtime" and "ctime" of the file, each where it has that time,
// as RFC 3339 text.
std::map<std::string, std::string> timestampAttributes(const FileInfo& info);

// Fixed-point text with at most `places` digits after the point, trailing
// zeros (and a bare point) dropped; "0" for NaN, infinities and negative zero.
std::string decimalText(double value, int places);

}  // namespace orvo
