#include "OrvoCollectorKit/Walk/FileName.h"

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::FileName {

bool isValidUTF8(std::string_view bytes) { return UTF8::isValid(bytes); }

std::string displayText(std::string_view bytes) { return UTF8::lossy(bytes); }

}  // namespace orvo::FileName
