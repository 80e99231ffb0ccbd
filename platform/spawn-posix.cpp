#include "spawn-posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

extern char** environ;

namespace {

// The wait is polled in steps of pollStepMs.
constexpr int pollStepMs = 20;
constexpr timespec pollStep{0, pollStepMs * 1'000'000};

enum class Overrun { leaveRunning, kill };

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The run's environment with settings in place of its own values of theirs.
std::vector<char*> environmentWith(const std::vector<std::string>& settings) {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = std::any_of(settings.begin(), settings.end(), [entry](const std::string& setting) {
            return nameOf(setting) == nameOf(*entry);
        });
        if (!replaced) entries.push_back(*entry);
    }
    for (const std::string& setting : settings) entries.push_back(const_cast<char*>(setting.c_str()));
    entries.push_back(nullptr);
    return entries;
}

std::pair<bool, Error> run(const std::vector<std::string>& argv, int waitMs, Overrun overrun,
                           const std::vector<std::string>& settings = {}) {
    const std::string& program = argv.at(0);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<char*> environment = environmentWith(settings);

    // Its output is not the run's log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The run ignores SIGPIPE; the program gets the usual default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A group of its own, whose number is the child's: what it starts is
    // ended with it.
    if (overrun == Overrun::kill) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t child = 0;
    int spawnErr = posix_spawnp(&child, program.c_str(), &actions, &attributes, arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnErr != 0) return {false, "start " + program + ": " + std::strerror(spawnErr)};

    for (int step = 0; step < waitMs / pollStepMs; ++step) {
        int status = 0;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            return {true, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : program + " failed"};
        if (ended < 0 && errno != EINTR) {
            Error err = "wait for " + program + ": " + std::strerror(errno);
            if (overrun == Overrun::kill) kill(-child, SIGKILL);
            return {true, err};
        }
        nanosleep(&pollStep, nullptr);
    }
    if (overrun == Overrun::kill) {
        kill(-child, SIGKILL);
        // SIGKILL cannot be ignored: this wait is short.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {true, program + " did not end in time and was killed"};
    }
    return {true, program + " is still running"};
}

}  // namespace

std::pair<bool, Error> runQuietly(const std::vector<std::string>& argv, int waitMs) {
    return run(argv, waitMs, Overrun::leaveRunning);
}

std::pair<bool, Error> runQuietlyKillingOnTime(const std::vector<std::string>& argv, int waitMs,
                                               const std::vector<std::string>& settings) {
    return run(argv, waitMs, Overrun::kill, settings);
}
