#include "log.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

std::tm localTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

void writeEntry(std::string_view message) {
    std::string entry = formatLogEntry(localTimeNow(), message);
#ifdef _WIN32
    (void)_write(2, entry.data(), static_cast<unsigned>(entry.size()));
#else
    (void)!write(STDERR_FILENO, entry.data(), entry.size());
#endif
}

}  // namespace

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

void prepareLog() {
#ifdef _WIN32
    // Entries are bytes: no CRLF translation of the line feeds.
    (void)_setmode(2, _O_BINARY);
#else
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    signal(SIGPIPE, SIG_IGN);
#endif
}

void logInfo(std::string_view message) { writeEntry(message); }

void logFatal(std::string_view message) {
    writeEntry(message);
    std::_Exit(1);
}
