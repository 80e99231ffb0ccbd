// LXQt's desktop, pcmanfm-qt, takes a new wallpaper on its command line and
// hands it to the instance that draws the desktop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "wallpaper-linux-setters.h"

extern char** environ;

namespace {

// How long the run waits for pcmanfm-qt to end, in steps of pollStep.
constexpr int waitSteps = 150;
constexpr timespec pollStep{0, 20'000'000};

}  // namespace

Error setLxqtWallpaper(const std::string& absolutePath) {
    // An argument vector, not a shell line: the path is text from a web page.
    std::string program = "pcmanfm-qt";
    std::string option = "--set-wallpaper=" + absolutePath;
    char* argv[] = {program.data(), option.data(), nullptr};

    // Its output is not the run's log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The run ignores SIGPIPE; pcmanfm-qt gets the usual default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = 0;
    int spawnErr = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnErr != 0) return "start pcmanfm-qt: " + std::string(std::strerror(spawnErr));

    // Where no desktop instance runs yet, pcmanfm-qt may become one and stay:
    // it is left running then, and the run goes on without it.
    for (int step = 0; step < waitSteps; ++step) {
        int status = 0;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "pcmanfm-qt failed";
        if (ended < 0 && errno != EINTR) return "wait for pcmanfm-qt: " + std::string(std::strerror(errno));
        nanosleep(&pollStep, nullptr);
    }
    return "pcmanfm-qt is still running";
}
