#pragma once

// What log.cpp needs of the system it runs on: log-posix.cpp, log-win32.cpp.

#include <ctime>
#include <string_view>

// The local time now.
std::tm localTimeNow();

// Writes one whole entry, with a single write, to where the log goes. A failed
// write is ignored.
void writeLogEntry(std::string_view entry);
