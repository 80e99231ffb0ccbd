#pragma once

// Work that no library lets us give a time limit, run so that the refresh still
// ends when the work does not.

#include <functional>

// Runs work on a thread of its own and waits at most timeoutMs for it to end;
// whether it ended. Work that has not ended by then runs on unwatched until it
// ends or the process does, so it must own (by value or shared pointer)
// everything it touches. False also where no thread could be started.
bool runBounded(std::function<void()> work, int timeoutMs);
