#pragma once

// What the desktop setters share: how long the desktop is waited for, how a
// variable of the session is read, X server replies and connections, and asking
// a question that no library lets us give a time limit.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "../environment.h"
#include "../error.h"
#include "bounded.h"

// How long one exchange with the desktop may take: connecting to its bus or
// display, one call or signal there, a helper program it runs, one question
// asked in the background. Whatever the desktop does, the run still ends.
constexpr int desktopWaitMs = 3000;

// A reply of the X server, which xcb allocates and the caller frees.
struct FreeXReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using XReply = std::unique_ptr<Reply, FreeXReply>;

struct XDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// A connection to the X display in DISPLAY, and the screen that DISPLAY names
// on it.
struct XScreen {
    std::unique_ptr<xcb_connection_t, XDisconnect> connection;
    xcb_screen_t* screen = nullptr;
};

// Connecting has no time limit of its own: a caller asks through askBounded.
// Error where the display cannot be reached or has no such screen.
std::pair<XScreen, Error> connectToX();

// The answer of question, run on a thread of its own (runBounded), or
// unanswered where it has not ended within desktopWaitMs. The question must own
// everything it touches (by value), since it may run on past the wait.
template <typename Answer, typename Question>
Answer askBounded(Question question, Answer unanswered) {
    auto answer = std::make_shared<Answer>(unanswered);
    if (!runBounded([answer, question] { *answer = question(); }, desktopWaitMs)) return unanswered;
    return *answer;
}
