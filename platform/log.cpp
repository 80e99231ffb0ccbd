#include "log.h"

#include <cstdio>
#include <cstdlib>

#include "log-system.h"

std::string formatLogEntry(const std::tm& localTime, std::string_view message) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                  localTime.tm_year + 1900, localTime.tm_mon + 1, localTime.tm_mday,
                  localTime.tm_hour, localTime.tm_min, localTime.tm_sec);
    std::string entry = stamp;
    entry += message;
    if (!message.ends_with('\n')) entry += '\n';
    return entry;
}

void logInfo(std::string_view message) { writeLogEntry(formatLogEntry(localTimeNow(), message)); }

void logFatal(std::string_view message) {
    logInfo(message);
    std::_Exit(1);
}
