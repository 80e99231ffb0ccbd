#pragma once

// Calls on the session bus that never wait longer than desktopWaitMs: the
// desktop may be busy, gone or never there, and a refresh must still end.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <utility>

#include "../error.h"

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Runs use with a connection of its own to the session bus (named by
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; never one started for
// the purpose). Signals it subscribes to arrive through context, which runUntil
// dispatches.
using SessionBusUse = std::function<Error(GDBusConnection* connection, GMainContext* context)>;
Error withSessionBus(const SessionBusUse& use);

// One method call; the reply is checked against replyType where that is given.
// Parameters, a floating reference, are consumed.
std::pair<Variant, Error> callBus(GDBusConnection* connection, const char* service, const char* objectPath,
                                  const char* interface, const char* method, GVariant* parameters,
                                  const GVariantType* replyType);

// Dispatches context until done turns true or timeoutMs have passed; whether
// done did.
bool runUntil(GMainContext* context, const bool& done, int timeoutMs);
