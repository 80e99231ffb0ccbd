// A task bar's view of the windows on a Wayland display, read by speaking the
// Wayland wire protocol over the display's socket: a handful of messages, for
// which no client library (nor code generated for the protocol) is needed.
// A message is the object's id, then a word with the message's size in bytes
// (this header included) in its upper 16 bits and the opcode in its lower,
// then the arguments: 32-bit words in the machine's byte order, a string being
// its length with the final NUL and then its bytes, padded to whole words.
#include "wayland-toplevels.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace {

// The ids this client gives its objects, in the order it makes them.
constexpr std::uint32_t displayId = 1;
constexpr std::uint32_t registryId = 2;
constexpr std::uint32_t globalsListedId = 3;
constexpr std::uint32_t managerId = 4;
constexpr std::uint32_t windowsListedId = 5;

constexpr std::string_view managerInterface = "zwlr_foreign_toplevel_manager_v1";
// The latest version; the events read here are all of version 1.
constexpr std::uint32_t managerVersion = 3;

// Requests: wl_display.sync and get_registry, wl_registry.bind.
constexpr std::uint16_t syncRequest = 0;
constexpr std::uint16_t getRegistryRequest = 1;
constexpr std::uint16_t bindRequest = 0;
// Events: wl_display.error, wl_registry.global, wl_callback.done,
// zwlr_foreign_toplevel_manager_v1.toplevel, and of a window's handle
// app_id and closed.
constexpr std::uint16_t errorEvent = 0;
constexpr std::uint16_t globalEvent = 0;
constexpr std::uint16_t doneEvent = 0;
constexpr std::uint16_t toplevelEvent = 0;
constexpr std::uint16_t appIdEvent = 1;
constexpr std::uint16_t closedEvent = 6;

class Request {
public:
    Request(std::uint32_t object, std::uint16_t opcode) : words_{object, opcode} {}

    Request& word(std::uint32_t value) {
        words_.push_back(value);
        return *this;
    }

    Request& string(std::string_view text) {
        words_.push_back(static_cast<std::uint32_t>(text.size() + 1));
        std::size_t at = words_.size();
        words_.resize(at + (text.size() + 1 + 3) / 4, 0);
        std::memcpy(&words_[at], text.data(), text.size());
        return *this;
    }

    std::string bytes() const {
        std::vector<std::uint32_t> message = words_;
        message[1] |= static_cast<std::uint32_t>(message.size() * 4) << 16;
        return {reinterpret_cast<const char*>(message.data()), message.size() * 4};
    }

private:
    std::vector<std::uint32_t> words_;
};

struct Event {
    std::uint32_t object = 0;
    std::uint16_t opcode = 0;
    std::string_view arguments;
};

std::uint32_t wordAt(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The string argument at offset (moved past it); none where the event is
// too short for it.
std::optional<std::string_view> stringAt(std::string_view arguments, std::size_t& offset) {
    if (offset + 4 > arguments.size()) return std::nullopt;
    std::size_t length = wordAt(arguments, offset);
    offset += 4;
    std::size_t padded = (length + 3) / 4 * 4;
    if (padded > arguments.size() - offset) return std::nullopt;
    std::string_view text = arguments.substr(offset, length == 0 ? 0 : length - 1);
    offset += padded;
    return text;
}

class Connection {
public:
    explicit Connection(int timeoutMs) : deadline_(g_get_monotonic_time() + gint64{timeoutMs} * G_TIME_SPAN_MILLISECOND) {}
    ~Connection() {
        if (socket_ >= 0) close(socket_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects as libwayland does: WAYLAND_DISPLAY names a socket in the
    // runtime directory, or is an absolute path.
    bool open() {
        const char* display = std::getenv("WAYLAND_DISPLAY");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (display == nullptr || *display == '\0') return false;
        std::string path = display;
        if (path.front() != '/') {
            if (runtime == nullptr || *runtime == '\0') return false;
            path = std::string(runtime) + "/" + path;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (socket_ < 0) return false;
        if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        return errno == EINPROGRESS && wait(POLLOUT);
    }

    bool send(const Request& first, const Request& second) {
        std::string bytes = first.bytes() + second.bytes();
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t count = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count > 0) {
                sent += static_cast<std::size_t>(count);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN || !wait(POLLOUT)) return false;
        }
        return true;
    }

    // The next event; none once the display has closed the connection, sent
    // something that is no event, or not within the time.
    std::optional<Event> next() {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
        while (true) {
            if (buffer_.size() >= 8) {
                std::uint32_t sizeAndOpcode = wordAt(buffer_, 4);
                std::size_t size = sizeAndOpcode >> 16;
                if (size < 8 || size % 4 != 0) return std::nullopt;
                if (buffer_.size() >= size) {
                    consumed_ = size;
                    return Event{wordAt(buffer_, 0), static_cast<std::uint16_t>(sizeAndOpcode & 0xFFFF),
                                 std::string_view(buffer_).substr(8, size - 8)};
                }
            }
            char chunk[4096];
            ssize_t count = recv(socket_, chunk, sizeof chunk, 0);
            if (count > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(count));
                continue;
            }
            if (count == 0) return std::nullopt;
            if (errno == EINTR) continue;
            if (errno != EAGAIN || !wait(POLLIN)) return std::nullopt;
        }
    }

private:
    bool wait(short events) {
        gint64 left = (deadline_ - g_get_monotonic_time()) / G_TIME_SPAN_MILLISECOND;
        if (left <= 0) return false;
        pollfd watched{socket_, events, 0};
        int ready = poll(&watched, 1, static_cast<int>(left));
        return ready > 0 && (watched.revents & events) != 0;
    }

    int socket_ = -1;
    gint64 deadline_;
    std::string buffer_;
    std::size_t consumed_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> waylandWindowAppIds(int timeoutMs) {
    Connection display(timeoutMs);
    if (!display.open()) return std::nullopt;
    // The globals the compositor offers, listed before the reply to a sync.
    if (!display.send(Request(displayId, getRegistryRequest).word(registryId),
                      Request(displayId, syncRequest).word(globalsListedId)))
        return std::nullopt;
    std::optional<std::uint32_t> managerName;
    std::uint32_t offeredVersion = 0;
    while (true) {
        std::optional<Event> event = display.next();
        if (!event || (event->object == displayId && event->opcode == errorEvent)) return std::nullopt;
        if (event->object == globalsListedId && event->opcode == doneEvent) break;
        if (event->object != registryId || event->opcode != globalEvent || event->arguments.size() < 4) continue;
        std::size_t offset = 4;
        std::optional<std::string_view> interface = stringAt(event->arguments, offset);
        if (interface == managerInterface && offset + 4 <= event->arguments.size()) {
            managerName = wordAt(event->arguments, 0);
            offeredVersion = wordAt(event->arguments, offset);
        }
    }
    if (!managerName) return std::nullopt;

    // Bound, the manager announces every window, with its app_id, before
    // the reply to the next sync.
    if (!display.send(Request(registryId, bindRequest)
                          .word(*managerName)
                          .string(managerInterface)
                          .word(std::min(offeredVersion, managerVersion))
                          .word(managerId),
                      Request(displayId, syncRequest).word(windowsListedId)))
        return std::nullopt;
    std::map<std::uint32_t, std::string> windows;
    while (true) {
        std::optional<Event> event = display.next();
        if (!event || (event->object == displayId && event->opcode == errorEvent)) return std::nullopt;
        if (event->object == windowsListedId && event->opcode == doneEvent) break;
        if (event->object == managerId && event->opcode == toplevelEvent && event->arguments.size() >= 4) {
            windows[wordAt(event->arguments, 0)];
            continue;
        }
        auto window = windows.find(event->object);
        if (window == windows.end()) continue;
        std::size_t offset = 0;
        if (event->opcode == appIdEvent) {
            std::optional<std::string_view> id = stringAt(event->arguments, offset);
            if (id) window->second = *id;
        } else if (event->opcode == closedEvent) {
            windows.erase(window);
        }
    }
    std::vector<std::string> appIds;
    for (const auto& [handle, id] : windows) appIds.push_back(id);
    return appIds;
}
