#pragma once

// How a running pcmanfm desktop is found: the name of the socket it listens on,
// and what its process's files under /proc say. Pure, so that each can be
// checked on made-up contents.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name of the socket, in the user's runtime directory, through which a
// running pcmanfm takes the command lines of later ones on the X display
// named (DISPLAY: [host]:number[.screen]): "pcmanfm-socket-HOST-NUMBER";
// where DISPLAY is unset (a Wayland session without XWayland), pcmanfm's
// "pcmanfm-socket--0". Empty where the name is no X display.
std::string pcmanfmSocketName(const char* display);

// Whether a process's command line (/proc/PID/cmdline: its arguments, each
// ending in a NUL) is that of a pcmanfm started to draw the desktop: its
// program named pcmanfm, --desktop among its options.
bool pcmanfmDesktopCommandLine(std::string_view cmdline);

// The value of name in a process's environment (/proc/PID/environ: entries
// NAME=VALUE, each ending in a NUL); none where it is not there.
std::optional<std::string_view> environmentValue(std::string_view environ, std::string_view name);

// The inodes of the Unix sockets listening at path, from the table of
// /proc/net/unix.
std::vector<unsigned long> listeningUnixSockets(std::string_view table, std::string_view path);

// A file or directory an inotify instance watches: its inode and the device of
// its file system, major and minor.
struct WatchedInode {
    unsigned long inode;
    unsigned major;
    unsigned minor;
    bool operator==(const WatchedInode&) const = default;
};

// The watches of an inotify instance, from its /proc/PID/fdinfo/FD entry: a
// line "inotify wd:N ino:HEX sdev:HEX ..." each, sdev being the kernel's own
// number of the device (major above its 20 low bits, minor in them).
std::vector<WatchedInode> inotifyWatches(std::string_view fdinfo);
