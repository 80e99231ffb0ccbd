#pragma once

#include <cstdlib>
#include <functional>

// Reads one environment variable; nullptr where it is unset. Passed in where
// a choice made from the environment is checked against made-up variables.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The value of the variable name in this process's environment; nullptr where
// it is unset or empty: an empty value is how a shell or a session clears a
// variable it cannot unset, and names nothing.
inline const char* nonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}
