#include "pcmanfm-process.h"

#include <charconv>

namespace {

// digits, all of them, as a number in base; none where anything else is there.
template <typename Number>
std::optional<Number> parsed(std::string_view digits, int base) {
    Number value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// The entries of a /proc file whose entries each end in a NUL.
std::vector<std::string_view> nulTerminated(std::string_view text) {
    std::vector<std::string_view> entries;
    while (!text.empty()) {
        std::size_t end = text.find('\0');
        if (end == std::string_view::npos) break;
        entries.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return entries;
}

}  // namespace

std::string pcmanfmSocketName(const char* display) {
    if (display == nullptr) return "pcmanfm-socket--0";
    // As pcmanfm splits it: the host before the last ':', the number after
    // it read as atoi does (digits up to the screen's '.').
    std::string_view name(display);
    std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return {};
    std::string_view rest = name.substr(colon + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::string_view host = name.substr(0, colon);
    // A host with a '/' would name a file outside the runtime directory.
    if (digits == 0 || host.find('/') != std::string_view::npos) return {};
    return "pcmanfm-socket-" + std::string(host) + "-" +
           std::to_string(parsed<long>(rest.substr(0, digits), 10).value_or(0));
}

bool pcmanfmDesktopCommandLine(std::string_view cmdline) {
    std::vector<std::string_view> arguments = nulTerminated(cmdline);
    if (arguments.empty()) return false;
    std::string_view program = arguments.front();
    if (std::size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (program != "pcmanfm") return false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // What follows "--" are files to open.
        if (arguments[i] == "--") return false;
        if (arguments[i] == "--desktop") return true;
    }
    return false;
}

std::optional<std::string_view> environmentValue(std::string_view environ, std::string_view name) {
    for (std::string_view entry : nulTerminated(environ))
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

std::vector<WatchedInode> inotifyWatches(std::string_view fdinfo) {
    std::vector<WatchedInode> watches;
    while (!fdinfo.empty()) {
        std::size_t end = fdinfo.find('\n');
        std::string_view line = fdinfo.substr(0, end);
        fdinfo.remove_prefix(end == std::string_view::npos ? fdinfo.size() : end + 1);
        if (!line.starts_with("inotify ")) continue;
        std::optional<unsigned long long> inode, device;
        while (!line.empty()) {
            std::size_t blank = line.find(' ');
            std::string_view field = line.substr(0, blank);
            line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
            if (field.starts_with("ino:")) inode = parsed<unsigned long long>(field.substr(4), 16);
            if (field.starts_with("sdev:")) device = parsed<unsigned long long>(field.substr(5), 16);
        }
        if (inode && device)
            watches.push_back({static_cast<unsigned long>(*inode), static_cast<unsigned>(*device >> 20),
                               static_cast<unsigned>(*device & 0xfffff)});
    }
    return watches;
}

std::vector<unsigned long> listeningUnixSockets(std::string_view table, std::string_view path) {
    // "Num RefCount Protocol Flags Type St Inode Path": a listening socket
    // has the flag __SO_ACCEPTCON (00010000); the path, where bound to one,
    // is the rest of the line.
    constexpr std::string_view listening = "00010000";
    std::vector<unsigned long> inodes;
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        std::vector<std::string_view> fields;
        while (fields.size() < 7) {
            std::size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            std::size_t space = line.find(' ');
            fields.push_back(line.substr(0, space));
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        if (fields.size() < 7 || fields[3] != listening || line != path) continue;
        unsigned long inode = 0;
        auto [stop, err] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), inode);
        if (err == std::errc() && stop == fields[6].data() + fields[6].size()) inodes.push_back(inode);
    }
    return inodes;
}
