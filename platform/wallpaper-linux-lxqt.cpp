// LXQt's desktop, pcmanfm-qt, takes a new wallpaper on its command line and
// hands it to the instance that draws the desktop.
#include <string>

#include "spawn-posix.h"
#include "wallpaper-linux-setters.h"

Error setLxqtWallpaper(const std::string& absolutePath) {
    // An argument vector, not a shell line: the path is text from a web page.
    std::string program = "pcmanfm-qt";
    std::string option = "--set-wallpaper=" + absolutePath;

    // Where no desktop instance runs yet, pcmanfm-qt may become one and stay:
    // it is left running then, and the run goes on without it.
    return runQuietly({program, option}).second;
}
