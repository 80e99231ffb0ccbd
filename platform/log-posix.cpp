// The log on Linux: standard error, as it was when the run began.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "log-system.h"
#include "log.h"

std::tm localTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void writeLogEntry(std::string_view entry) { (void)!write(STDERR_FILENO, entry.data(), entry.size()); }

void prepareLog() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    signal(SIGPIPE, SIG_IGN);
}
