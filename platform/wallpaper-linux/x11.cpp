// Bare X11 window managers (i3, openbox, fluxbox, bspwm...) draw no
// wallpaper: their users paint the root window with a small tool, which also
// sets _XROOTPMAP_ID and ESETROOT_PMAP_ID for compositors and pseudo-
// transparent terminals to follow.
#include <string>
#include <vector>

#include "../spawn-posix.h"
#include "desktop-common.h"
#include "setters.h"

Error setX11RootWallpaper(const std::string& absolutePath) {
    // The tools such users have, each scaling the image to cover the screen,
    // in the order they are looked for. feh is kept from writing ~/.fehbg:
    // the run at log-on sets the image again.
    const std::vector<std::vector<std::string>> tools = {
        {"feh", "--no-fehbg", "--bg-fill", absolutePath},
        {"xwallpaper", "--zoom", absolutePath},
        {"hsetroot", "-fill", absolutePath},
    };
    for (const std::vector<std::string>& tool : tools) {
        auto [started, err] = runQuietly(tool, desktopWaitMs);
        if (started) return err;
    }
    return "none of feh, xwallpaper and hsetroot is installed";
}
