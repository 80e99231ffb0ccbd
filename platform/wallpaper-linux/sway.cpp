// sway, and the compositors that speak its IPC, take commands on the socket
// named by SWAYSOCK (sway-ipc(7)): a message is the magic "i3-ipc", the
// payload's length and the message type as 32-bit numbers in native byte
// order, then the payload; the reply comes framed alike, with JSON inside.
#include <json-glib/json-glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "desktop-common.h"
#include "setters.h"
#include "sway.h"

namespace {

using Clock = std::chrono::steady_clock;

// A frame is the 6 bytes of the magic plus two 4-byte numbers, 14 bytes in all, then the payload.
// Requests and replies are both built on this layout, so the offsets in message() and
// runOnSocket() must change together.
constexpr std::string_view magic = "i3-ipc";
constexpr std::size_t headerSize = magic.size() + 2 * sizeof(std::uint32_t);
constexpr std::uint32_t runCommand = 0;
// The whole exchange, whatever sway does.
constexpr auto exchangeTimeout = std::chrono::milliseconds(desktopWaitMs);
// Far more than sway's answer to one command.
constexpr std::uint32_t longestReply = 1 << 20;

// Reads errno, so it has to be called before anything else can overwrite it.
std::string systemMessage(const char* operation) {
    return std::string(operation) + ": " + std::strerror(errno);
}

// Waits until the socket is ready for events, or says why not.
Error waitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired. The check
        // below also keeps a negative value from poll, which would take it as no limit at all.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return "sway did not answer in time";
        pollfd ready{fd, events, 0};
        int count = poll(&ready, 1, static_cast<int>(left));
        // A hangup or socket error counts as ready too; the send or recv that follows reports it.
        if (count > 0) return {};
        // A timeout or an interrupting signal goes round again with the remaining time worked out
        // anew.
        if (count < 0 && errno != EINTR) return systemMessage("poll");
    }
}

Error sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (Error err = waitFor(fd, POLLOUT, deadline); !err.empty()) return err;
        // May take only part of the bytes; the loop drops what was sent and waits again.
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would end the
        // process.
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno != EINTR && errno != EAGAIN) return systemMessage("send");
        if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

// Returns exactly size bytes or an Error, never a part. A size of 0 gives an empty string without
// waiting.
std::pair<std::string, Error> receive(int fd, std::size_t size, Clock::time_point deadline) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        if (Error err = waitFor(fd, POLLIN, deadline); !err.empty()) return {{}, err};
        ssize_t read = recv(fd, bytes.data() + got, size - got, 0);
        if (read == 0) return {{}, "sway closed the connection"};
        if (read < 0 && errno != EINTR && errno != EAGAIN) return {{}, systemMessage("recv")};
        if (read > 0) got += static_cast<std::size_t>(read);
    }
    return {bytes, {}};
}

std::string message(std::uint32_t type, std::string_view payload) {
    char header[headerSize];
    auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(header, magic.data(), magic.size());
    std::memcpy(header + magic.size(), &length, sizeof length);
    std::memcpy(header + magic.size() + sizeof length, &type, sizeof type);
    // The header is copied by its size because its numbers usually contain zero bytes. A payload
    // of 30 bytes makes a message of 44.
    return std::string(header, headerSize) + std::string(payload);
}

// sway's reply to a list of commands: an array with an object per command,
// whose "success" says whether it worked and "error" why not.
Error commandOutcome(const std::string& reply) {
    JsonParser* parser = json_parser_new();
    Error err;
    if (!json_parser_load_from_data(parser, reply.data(), static_cast<gssize>(reply.size()), nullptr)) {
        err = "sway's reply is not JSON";
    } else if (JsonNode* root = json_parser_get_root(parser); root == nullptr || !JSON_NODE_HOLDS_ARRAY(root)) {
        err = "sway's reply is not a list of results";
    } else {
        JsonArray* results = json_node_get_array(root);
        // Stops at the first command that failed, whose text becomes the Error. An entry that is
        // no object, or has no "success", counts as failed.
        for (guint i = 0; i < json_array_get_length(results) && err.empty(); ++i) {
            JsonNode* node = json_array_get_element(results, i);
            JsonObject* result = JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
            if (result != nullptr && json_object_get_boolean_member_with_default(result, "success", FALSE)) continue;
            const char* text =
                result != nullptr ? json_object_get_string_member_with_default(result, "error", nullptr) : nullptr;
            err = std::string("sway: ") + (text != nullptr ? text : "the command failed");
        }
        if (err.empty() && json_array_get_length(results) == 0) err = "sway ran no command";
    }
    g_object_unref(parser);
    return err;
}

Error runOnSocket(int fd, const std::string& command, Clock::time_point deadline) {
    if (Error err = sendAll(fd, message(runCommand, command), deadline); !err.empty()) return err;
    auto [header, headerErr] = receive(fd, headerSize, deadline);
    if (!headerErr.empty()) return headerErr;
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    std::memcpy(&length, header.data() + magic.size(), sizeof length);
    std::memcpy(&type, header.data() + magic.size() + sizeof length, sizeof type);
    // The reply repeats the type of the request it answers. Both checks come before the length is
    // used, and the length is bounded before receive() allocates that many bytes.
    if (header.compare(0, magic.size(), magic) != 0 || type != runCommand) return "sway's reply is not IPC";
    if (length > longestReply) return "sway's reply is too long";
    auto [reply, replyErr] = receive(fd, length, deadline);
    if (!replyErr.empty()) return replyErr;
    return commandOutcome(reply);
}

}  // namespace

std::pair<std::string, Error> swayBackgroundCommand(std::string_view absolutePath) {
    std::string word;
    for (char byte : absolutePath) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        auto code = static_cast<unsigned char>(byte);
        if (code < 0x20 || code == 0x7F) return {{}, "a path with a control character cannot be given to sway"};
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                     byte == '/' || byte == '.' || byte == '_' || byte == '-';
        if (plain)
            word += byte;
        else if (byte == '\\')
            word += "\"\\\\\"";
        else
            word += {'\\', byte};
    }
    return {"output * bg " + word + " fill", {}};
}

Error setSwayWallpaper(const std::string& absolutePath) {
    auto [command, commandErr] = swayBackgroundCommand(absolutePath);
    if (!commandErr.empty()) return commandErr;
    const char* socketPath = nonEmptyVariable("SWAYSOCK");
    if (socketPath == nullptr) return "SWAYSOCK is not set";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, since strcpy also writes the ending NUL: with Linux's 108-byte
    // sun_path, 107 characters are the most that fit.
    if (std::strlen(socketPath) >= sizeof address.sun_path) return "the path of sway's socket is too long";
    std::strcpy(address.sun_path, socketPath);

    // One deadline is shared by sending, the reply's header and its payload, so the waits cannot
    // add up to more than exchangeTimeout.
    Clock::time_point deadline = Clock::now() + exchangeTimeout;
    // Non-blocking, so that only waitFor() ever waits, within the deadline; close-on-exec keeps
    // the socket out of programs started meanwhile.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return systemMessage("socket");
    Error err;
    // A local connection is made or refused at once; EAGAIN means sway's
    // queue of connections is full.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        err = systemMessage("connect");
    else
        err = runOnSocket(fd, command, deadline);
    // Reached whether or not the exchange worked, and after the error text is made, since close
    // may change errno.
    close(fd);
    return err;
}
