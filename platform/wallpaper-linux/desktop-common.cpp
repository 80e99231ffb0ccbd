/*
 * Connects to the X server and steps through its screen list to the one wanted.
 */
#include "desktop-common.h"

std::pair<XScreen, Error> connectToX() {
    int screenNumber = 0;
    XScreen x;
    x.connection.reset(xcb_connect(nullptr, &screenNumber));
    // xcb_connect never returns null; a failed connection needs disconnecting too.
    if (xcb_connection_has_error(x.connection.get()) != 0) return {std::move(x), "no X display"};
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x.connection.get()));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0) return {std::move(x), "the X display has no such screen"};
    // Points into the connection's own data, valid only while that lives.
    x.screen = screens.data;
    return {std::move(x), Error()};
}
