/*
 * Builds each SQLiteError's what() text from its numeric result code alone.
 */
#include "OrvoCollectorAgent/Store/SQLiteError.h"

#include <string>

namespace orvo {

// Code 5, for example, gives the message "SQLite error 5".
SQLiteError::SQLiteError(std::int32_t code) : std::runtime_error("SQLite error " + std::to_string(code)), code_(code) {}

}  // namespace orvo
