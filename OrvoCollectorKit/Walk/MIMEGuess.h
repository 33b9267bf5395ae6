#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// A MIME type from the last extension of a file name, from a fixed table.
namespace MIMEGuess {

// Nothing for a name without a ".", a name whose only "." is its first character
// (".profile"), an empty extension, or an extension not in the table. The
// extension is compared lower-cased ("Report.PDF" is "application/pdf").
std::optional<std::string> guess(std::string_view name);

}  // namespace MIMEGuess

}  // namespace orvo
