#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <wordexp.h>

#include <map>
#include <string>
#include <vector>

#include "platform/wallpaper-linux/choice.h"
#include "platform/wallpaper-linux/pcmanfm-process.h"
#include "platform/wallpaper-linux/plasma.h"
#include "platform/wallpaper-linux/sway.h"
#include "platform/wallpaper-linux/xfce.h"

namespace {

struct DesktopCase {
    const char* currentDesktop;
    const char* session;
    Desktop expected;
};

TEST(DesktopChoice, CurrentDesktopListFirstThenSessionName) {
    const DesktopCase cases[] = {
        {"GNOME", nullptr, Desktop::gnome},
        {"ubuntu:GNOME", nullptr, Desktop::gnome},
        {"Budgie:GNOME", nullptr, Desktop::gnome},
        {"Unity:Unity7:ubuntu", nullptr, Desktop::gnome},
        {"Pantheon", nullptr, Desktop::gnome},
        {"pop:GNOME", nullptr, Desktop::gnome},
        {"X-Cinnamon", nullptr, Desktop::cinnamon},
        {"MATE", nullptr, Desktop::mate},
        {"XFCE", nullptr, Desktop::xfce},
        {"KDE", nullptr, Desktop::kde},
        {"LXQt", nullptr, Desktop::lxqt},
        {"lxqt", "gnome", Desktop::lxqt},
        {"LXDE", nullptr, Desktop::lxde},
        // Raspberry Pi OS's sessions: pcmanfm's desktop on X11, Wayfire, labwc.
        {"LXDE-pi", nullptr, Desktop::lxde},
        {"LXDE-pi-x", nullptr, Desktop::lxde},
        {"LXDE-pi-wayfire", nullptr, Desktop::lxde},
        {"LXDE-pi-labwc", "gnome", Desktop::lxde},
        // LXDE comes before a GNOME that follows it, whose keys LXDE does not read.
        {"LXDE:GNOME", nullptr, Desktop::lxde},
        {"lxde-pixel", nullptr, Desktop::other},
        // The first entry that names a known desktop counts.
        {"sway:KDE:GNOME", nullptr, Desktop::kde},
        {"Hyprland", "plasma", Desktop::other},
        {":", nullptr, Desktop::other},
        // The session name counts only where the desktop list is unset or empty.
        {nullptr, "plasma", Desktop::kde},
        {"", "plasmawayland", Desktop::kde},
        {nullptr, "xfce", Desktop::xfce},
        {nullptr, "cinnamon", Desktop::cinnamon},
        {nullptr, "Lubuntu", Desktop::lxqt},
        {nullptr, "LXDE", Desktop::lxde},
        {nullptr, "/usr/share/xsessions/LXDE-pi-x", Desktop::lxde},
        {nullptr, "/usr/share/xsessions/mate", Desktop::mate},
        {nullptr, "gnome-xorg", Desktop::gnome},
        {nullptr, "i3", Desktop::other},
        {nullptr, "", Desktop::other},
        {nullptr, nullptr, Desktop::other},
    };
    for (const DesktopCase& c : cases) {
        std::map<std::string, const char*> environment{{"XDG_CURRENT_DESKTOP", c.currentDesktop},
                                                       {"DESKTOP_SESSION", c.session}};
        auto lookup = [&](const char* name) -> const char* {
            auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second;
        };
        EXPECT_EQ(desktopFromEnvironment(lookup), c.expected)
            << "XDG_CURRENT_DESKTOP=" << (c.currentDesktop ? c.currentDesktop : "(unset)")
            << " DESKTOP_SESSION=" << (c.session ? c.session : "(unset)");
    }
}

struct FallbackCase {
    std::map<std::string, const char*> environment;
    std::vector<Fallback> expected;
};

TEST(OtherSessions, TheSessionsOwnWayComesBeforeThePortal) {
    using enum Fallback;
    const FallbackCase cases[] = {
        // pcmanfm's desktop, an X11 program, is asked first wherever there is
        // an X or Wayland display: its window, or layer-shell surface, covers
        // the root window and a compositor's background alike. Its setter
        // finds out whether it runs.
        // sway sets both sockets, and WAYLAND_DISPLAY, and DISPLAY where
        // XWayland runs.
        {{{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}, {"I3SOCK", "/run/user/1000/sway-ipc.sock"},
          {"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}},
         {pcmanfm, sway, portal, gnomeKeys}},
        {{{"SWAYSOCK", "/s"}}, {sway, portal, gnomeKeys}},
        // sway without Wayland's variable (as a systemd user manager may have
        // it): its socket says enough, and the X11 tools follow.
        {{{"SWAYSOCK", "/s"}, {"DISPLAY", ":0"}}, {pcmanfm, sway, x11Root, portal, gnomeKeys}},
        // i3, with or without DISPLAY passed on.
        {{{"I3SOCK", "/run/user/1000/i3/ipc-socket.1"}, {"DISPLAY", ":0"}}, {pcmanfm, x11Root, portal, gnomeKeys}},
        {{{"I3SOCK", "/i"}}, {x11Root, portal, gnomeKeys}},
        // LXDE, openbox, fluxbox, bspwm and the like: only DISPLAY.
        {{{"DISPLAY", ":1"}}, {pcmanfm, x11Root, portal, gnomeKeys}},
        // Another Wayland compositor (Wayfire, labwc): the root window is
        // XWayland's, but pcmanfm's desktop may run there.
        {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {pcmanfm, portal, gnomeKeys}},
        // Raspberry Pi OS's pcmanfm draws its desktop on Wayland itself, with
        // XWayland or without it.
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, {pcmanfm, portal, gnomeKeys}},
        {{{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/s"}}, {pcmanfm, sway, portal, gnomeKeys}},
        // Empty counts as unset.
        {{{"SWAYSOCK", ""}, {"I3SOCK", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {portal, gnomeKeys}},
        {{{"SWAYSOCK", ""}, {"I3SOCK", "/i"}}, {x11Root, portal, gnomeKeys}},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, {pcmanfm, x11Root, portal, gnomeKeys}},
        {{}, {portal, gnomeKeys}},
    };
    for (const FallbackCase& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second;
        };
        std::string described;
        for (const auto& [name, value] : c.environment) described += name + "=" + value + " ";
        EXPECT_EQ(otherSessionFallbacks(lookup), c.expected) << described;
    }
}

TEST(PcmanfmSocket, NamedAsPcmanfmNamesItForTheDisplay) {
    const std::pair<const char*, const char*> cases[] = {
        {":0", "pcmanfm-socket--0"},
        {":1.0", "pcmanfm-socket--1"},
        {":12", "pcmanfm-socket--12"},
        {"localhost:10.0", "pcmanfm-socket-localhost-10"},
        // An IPv6 host: the number follows the last ':'.
        {"::1:3", "pcmanfm-socket-::1-3"},
        // No DISPLAY at all: pcmanfm's host is empty, its number 0.
        {nullptr, "pcmanfm-socket--0"},
        // No X display, or a name that would lead out of the runtime directory.
        {"", ""},
        {"wayland-0", ""},
        {":", ""},
        {":x", ""},
        {"../..:0", ""},
        {"/tmp/launch-x/org.xquartz:0", ""},
    };
    for (const auto& [display, expected] : cases)
        EXPECT_EQ(pcmanfmSocketName(display), expected) << (display ? display : "(unset)");
}

// A /proc file's entries, each ending in a NUL, as written out in a literal
// (whose own final NUL is not part of them).
template <std::size_t size>
constexpr std::string_view entries(const char (&text)[size]) {
    return {text, size - 1};
}

TEST(PcmanfmDesktopProcess, OnlyAPcmanfmStartedWithDesktop) {
    const std::pair<std::string_view, bool> cases[] = {
        {entries("pcmanfm\0--desktop\0--profile\0LXDE-pi\0"), true},
        {entries("/usr/bin/pcmanfm\0--profile=LXDE-pi\0--desktop\0"), true},
        // A file manager only, or a desktop turned off or asked about.
        {entries("pcmanfm\0--daemon-mode\0"), false},
        {entries("pcmanfm\0-d\0"), false},
        {entries("pcmanfm\0--desktop-off\0"), false},
        {entries("pcmanfm\0--desktop-pref\0"), false},
        {entries("pcmanfm\0/home/pi/Desktop\0"), false},
        // After "--", a file named --desktop.
        {entries("pcmanfm\0--\0--desktop\0"), false},
        // Other programs.
        {entries("pcmanfm-qt\0--desktop\0"), false},
        {entries("/usr/bin/python3\0pcmanfm\0--desktop\0"), false},
        {entries("/opt/pcmanfm/bin/wrapper\0--desktop\0"), false},
        {{}, false},
    };
    for (const auto& [cmdline, expected] : cases)
        EXPECT_EQ(pcmanfmDesktopCommandLine(cmdline), expected) << std::string(cmdline);
}

TEST(ProcessEnvironment, TheValueOfTheWholeName) {
    std::string_view environ = entries("XDG_RUNTIME_DIR_OLD=/old\0WAYLAND_DISPLAY=\0XDG_RUNTIME_DIR=/run/user/1000\0");
    EXPECT_EQ(environmentValue(environ, "XDG_RUNTIME_DIR"), "/run/user/1000");
    EXPECT_EQ(environmentValue(environ, "WAYLAND_DISPLAY"), "");
    EXPECT_EQ(environmentValue(environ, "DISPLAY"), std::nullopt);
    EXPECT_EQ(environmentValue(environ, "XDG_RUNTIME"), std::nullopt);
}

TEST(UnixSockets, OnlyThoseListeningAtThePath) {
    std::string_view table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4101 /run/user/1000/pcmanfm-socket--0\n"
        // A client's end, connected to it.
        "0000000000000000: 00000003 00000000 00000000 0001 03 4207 /run/user/1000/pcmanfm-socket--0\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4102 /run/user/1000/pcmanfm-socket--1\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4103 /run/user/1000/pcmanfm-socket--0.old\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 4104\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4105 /tmp/a dir/pcmanfm-socket--0\n";
    EXPECT_EQ(listeningUnixSockets(table, "/run/user/1000/pcmanfm-socket--0"), std::vector<unsigned long>{4101});
    EXPECT_EQ(listeningUnixSockets(table, "/tmp/a dir/pcmanfm-socket--0"), std::vector<unsigned long>{4105});
    EXPECT_TRUE(listeningUnixSockets(table, "/run/user/1000").empty());
    EXPECT_TRUE(listeningUnixSockets("", "/run/user/1000/pcmanfm-socket--0").empty());
}

TEST(InotifyWatches, EachWatchedInodeWithItsDevice) {
    // As /proc/PID/fdinfo shows GLib's inotify instance: on an overlay (device
    // 0:46) and on a disk (8:2, which stat gives as 0x802), then a watch of a
    // shape this reading does not know, then what follows for other fds.
    std::string_view fdinfo =
        "pos:\t0\nflags:\t02004000\nmnt_id:\t16\nino:\t1057\n"
        "inotify wd:2 ino:1686d6 sdev:2e mask:fce ignored_mask:0 fhandle-bytes:20 fhandle-type:f8 "
        "f_handle:00000000fb1d040100000000000000000000000000000000d68616003aed632f\n"
        "inotify wd:1 ino:12a6b3 sdev:800002 mask:fce ignored_mask:0 fhandle-bytes:8 fhandle-type:1 "
        "f_handle:b3a61200c0f3a8e1\n"
        "inotify wd:3 ino:zz sdev:2e mask:fce\n"
        "inotify wd:4 ino:1f\n";
    EXPECT_EQ(inotifyWatches(fdinfo), (std::vector<WatchedInode>{{0x1686d6, 0, 0x2e}, {0x12a6b3, 8, 2}}));
    // An eventfd's, or a file's: no watches.
    EXPECT_TRUE(inotifyWatches("pos:\t0\nflags:\t02\nmnt_id:\t15\nino:\t1057\neventfd-count: 0\n").empty());
    EXPECT_TRUE(inotifyWatches("").empty());
}

// sway's own parsing of the word before wordexp: a '$' counts as escaped where
// one backslash, not two, stands before it; otherwise a variable of the
// user's configuration may replace what follows.
bool swayLeavesEveryDollarAlone(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i)
        if (word[i] == '$' && !(i >= 1 && word[i - 1] == '\\' && !(i >= 2 && word[i - 2] == '\\'))) return false;
    return true;
}

struct SwayCase {
    std::string path;
    const char* command;  // nullptr: only read back
};

TEST(SwayCommand, TheShellReadsBackExactlyThePathAsOneWordAndNothingRuns) {
    const SwayCase cases[] = {
        {"/home/a/.data/OHR.Picture_UHD.jpg", "output * bg /home/a/.data/OHR.Picture_UHD.jpg fill"},
        {"/w/a b;c,d.jpg", R"(output * bg /w/a\ b\;c\,d.jpg fill)"},
        {R"(/w/$(touch x)`id`.jpg)", R"(output * bg /w/\$\(touch\ x\)\`id\`.jpg fill)"},
        {R"(/w/\$mod\\$x\)", R"(output * bg /w/"\\"\$mod"\\""\\"\$x"\\" fill)"},
        {R"(/w/'single' "double" %h ~ * ? [a] {b,c} #c &|<>! ${HOME} $HOME =:@+^)", nullptr},
        {"/w/caf\xc3\xa9 \xe2\x82\xac \xe9\xff.jpg", nullptr},
        {R"(/w/"\"'\'\\\"$$$)", nullptr},
    };
    for (const SwayCase& c : cases) {
        auto [command, err] = swayBackgroundCommand(c.path);
        ASSERT_EQ(err, "") << c.path;
        if (c.command != nullptr) EXPECT_EQ(command, c.command);
        std::string_view word = command;
        ASSERT_TRUE(word.starts_with("output * bg ") && word.ends_with(" fill")) << command;
        word = word.substr(12, word.size() - 12 - 5);
        EXPECT_TRUE(swayLeavesEveryDollarAlone(word)) << word;
        // glibc's wordexp, as sway calls it, but refusing command substitution.
        wordexp_t words{};
        int expanded = wordexp(std::string(word).c_str(), &words, WRDE_NOCMD | WRDE_UNDEF);
        EXPECT_EQ(expanded, 0) << word;
        if (expanded == 0) {
            ASSERT_EQ(words.we_wordc, 1u) << word;
            EXPECT_EQ(std::string(words.we_wordv[0]), c.path);
            wordfree(&words);
        }
    }
}

TEST(SwayCommand, RefusesControlCharacters) {
    for (std::string path : {std::string("/w/a\nb"), std::string("/w/a\rb"), std::string("/w/a\tb"),
                             std::string("/w/a\x7f"), std::string("/w/\x01"), std::string("/w/a\0b", 6)}) {
        auto [command, err] = swayBackgroundCommand(path);
        EXPECT_EQ(command, "") << path;
        EXPECT_NE(err, "") << path;
    }
}

struct XfceCase {
    std::vector<std::string> known;
    std::vector<std::string> expected;
};

TEST(XfceProperties, EveryLastImageElseTheFirstSlotKnown) {
    const XfceCase cases[] = {
        {{"/backdrop/screen0/monitor0/workspace0/last-image", "/backdrop/screen0/monitor0/workspace1/last-image",
          "/backdrop/screen0/monitorHDMI-1/workspace0/last-image", "/backdrop/screen0/monitor0/workspace0/image-style"},
         {"/backdrop/screen0/monitor0/workspace0/last-image", "/backdrop/screen0/monitor0/workspace1/last-image",
          "/backdrop/screen0/monitorHDMI-1/workspace0/last-image"}},
        {{"/backdrop/screen1/monitoreDP-1/workspace3/color-style", "/backdrop/screen0/monitoreDP-1/workspace2/rgba1",
          "/backdrop/screen0/monitoreDP-1/workspace1/image-style"},
         {"/backdrop/screen0/monitoreDP-1/workspace1/last-image"}},
        {{"/backdrop/screen0/monitor10/workspace0/image-style", "/backdrop/screen0/monitor2/workspace0/image-style",
          "/backdrop/screen0/monitorDP-1/workspace0/image-style"},
         {"/backdrop/screen0/monitor2/workspace0/last-image"}},
        // Properties of other shapes (older xfdesktop, a monitor without a
        // name) name no slot.
        {{"/backdrop/screen0/monitor0/image-path", "/backdrop/screen0/monitor/workspace0/last-image",
          "/backdrop/screenX/monitor0/workspace0/last-image", "/backdrop/screen0/monitor0/workspace0/last-image/x"},
         {"/backdrop/screen0/monitor0/workspace0/last-image"}},
        {{}, {"/backdrop/screen0/monitor0/workspace0/last-image"}},
    };
    for (const XfceCase& c : cases) EXPECT_EQ(xfceImageProperties(c.known), c.expected);
}

TEST(XfceProperties, WithoutALastImageTheMonitorsOfTheDisplayByOutputName) {
    const std::vector<std::string> outputs = {"HDMI-1", "eDP-1"};
    EXPECT_EQ(xfceImageProperties({}, outputs),
              (std::vector<std::string>{"/backdrop/screen0/monitorHDMI-1/workspace0/last-image",
                                        "/backdrop/screen0/monitoreDP-1/workspace0/last-image"}));
    EXPECT_EQ(xfceImageProperties({"/backdrop/screen0/monitor0/workspace0/image-style"}, {"screen"}),
              std::vector<std::string>{"/backdrop/screen0/monitorscreen/workspace0/last-image"});
    // Existing last-images win: xfdesktop made them for the monitors it draws on.
    EXPECT_EQ(xfceImageProperties({"/backdrop/screen0/monitorDP-2/workspace0/last-image"}, outputs),
              std::vector<std::string>{"/backdrop/screen0/monitorDP-2/workspace0/last-image"});
    // Older xfdesktops' properties, which Debian's desktop-base gives as
    // defaults, hold no last-image that xfdesktop draws: the monitors are asked.
    const std::vector<std::string> olderDefaults = {"/backdrop/screen0/monitor0/last-image",
                                                    "/backdrop/screen0/monitor1/image-path"};
    EXPECT_FALSE(xfceHoldsLastImage(olderDefaults));
    EXPECT_EQ(xfceImageProperties(olderDefaults, {"screen"}),
              std::vector<std::string>{"/backdrop/screen0/monitorscreen/workspace0/last-image"});
    EXPECT_TRUE(xfceHoldsLastImage({"/backdrop/screen0/monitor0/last-image",
                                    "/backdrop/screen0/monitorscreen/workspace1/last-image"}));
    // A name that would make another property path is no monitor's.
    EXPECT_EQ(xfceImageProperties({}, {"a/b", ""}),
              std::vector<std::string>{"/backdrop/screen0/monitor0/workspace0/last-image"});
}

// What Node.js makes of a JavaScript expression, as UTF-8.
std::string evaluatedByNode(const std::string& expression) {
    gchar* file = nullptr;
    GError* error = nullptr;
    int fd = g_file_open_tmp("daywall-literal-XXXXXX.js", &file, &error);
    if (fd < 0) {
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
        return {};
    }
    close(fd);
    g_file_set_contents(file, expression.data(), static_cast<gssize>(expression.size()), nullptr);
    const gchar* argv[] = {NODE, FAKE_PLASMA_SHELL, "value", file, nullptr};
    std::string value;
    GSubprocess* node = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    GBytes* out = nullptr;
    if (node == nullptr || !g_subprocess_communicate(node, nullptr, nullptr, &out, nullptr, &error)) {
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
    } else {
        EXPECT_TRUE(g_subprocess_get_successful(node)) << "node failed on " << expression;
        gsize length = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(out, &length));
        value.assign(data == nullptr ? "" : data, length);
    }
    if (out != nullptr) g_bytes_unref(out);
    if (node != nullptr) g_object_unref(node);
    g_unlink(file);
    g_free(file);
    return value;
}

struct LiteralCase {
    std::string text;
    std::string value;
};

TEST(JavaScriptString, NodeReadsBackExactlyTheTextAndNothingRuns) {
    const LiteralCase cases[] = {
        {"/home/a/.data/OHR.Picture_UHD.jpg", "/home/a/.data/OHR.Picture_UHD.jpg"},
        {R"(quote " apostrophe ' backtick ` backslash \ end\)", R"(quote " apostrophe ' backtick ` backslash \ end\)"},
        {R"(x";globalThis.injected=1;")", R"(x";globalThis.injected=1;")"},
        {"a\\\";throw 1;//", "a\\\";throw 1;//"},
        {"</script><script>throw 1</script><!--", "</script><script>throw 1</script><!--"},
        {"line\nfeed\rreturn\u2028separator\u2029paragraph\ttab", "line\nfeed\rreturn\u2028separator\u2029paragraph\ttab"},
        {"${throw 1}", "${throw 1}"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // No path holds a NUL; it is replaced like the bytes below.
        {std::string("nul\0byte", 8), "nul\xef\xbf\xbd" "byte"},
        // Bytes that are not UTF-8 (a lone continuation byte, an overlong
        // slash, a surrogate, a cut-off sequence) each become U+FFFD.
        {"a\x80" "b\xc0\xaf" "c\xed\xa0\x80" "d\xe2\x82", "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "d\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const LiteralCase& c : cases) {
        std::string literal = javaScriptString(c.text);
        for (char byte : literal)
            EXPECT_TRUE(byte >= 0x20 && byte <= 0x7E && byte != '<' && byte != '>') << literal;
        EXPECT_EQ(evaluatedByNode(literal), c.value) << literal;
    }
}

}  // namespace
