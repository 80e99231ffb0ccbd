#pragma once

// The command the sway setter (sway.cpp) sends, made apart from the socket so
// that its quoting can be checked against a shell.

#include <string>
#include <string_view>
#include <utility>

#include "../error.h"

// The sway command that makes the image at absolutePath the background of
// every output, scaled to fill it. sway expands the path as a shell does
// (wordexp, command substitution included) after its own parser has split the
// command at blanks, ';' and ',' and replaced its $variables. So a backslash
// goes before every byte but letters, digits and "/._-", and a backslash of
// the path is written "\\" in double quotes: the variable replacement takes
// \\$name for an escaped backslash and a variable. An Error where the path
// holds a control character, which the command cannot carry.
std::pair<std::string, Error> swayBackgroundCommand(std::string_view absolutePath);
