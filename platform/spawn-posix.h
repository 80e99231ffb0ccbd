#pragma once

// Runs a helper program of the desktop: found on PATH, given its arguments as
// a vector (never through a shell: they may hold text from a web page), its
// output kept out of the run's log, and waited for only as long as the caller
// waits for its desktop.

#include <string>
#include <utility>
#include <vector>

#include "error.h"

// Starts argv[0], found on PATH, with standard input, output and error on
// /dev/null, and waits up to waitMs for it to end. First, whether it started
// (false where it is not installed); then an Error where it failed, or is
// still running when the wait ends (it is left running then).
std::pair<bool, Error> runQuietly(const std::vector<std::string>& argv, int waitMs);

// As runQuietly, for a program that may never end on its own: it runs in a
// process group of its own, which gets SIGKILL where the program is still
// running when the wait ends (SIGTERM may be ignored); then it is waited for,
// so that nothing of it is left behind. settings (NAME=VALUE) take the place
// of the run's own values of those variables in the program's environment.
std::pair<bool, Error> runQuietlyKillingOnTime(const std::vector<std::string>& argv, int waitMs,
                                               const std::vector<std::string>& settings = {});
