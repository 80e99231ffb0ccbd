#pragma once

#include <string>

// A fallible operation yields its result together with an Error: empty when it
// worked, otherwise the text that the run logs as it stands.
using Error = std::string;
