// The tables that tell libwayland the messages of the protocols in
// protocols/ (their names, argument types and interfaces), as wayland-scanner
// writes them in C. They are compiled here, as part of this C++ program and
// with its flags, rather than as a C file of their own: the generated
// header's declarations come first, so that the tables' definitions take
// their C linkage (a const object defined in C++ without an earlier extern
// declaration would be local to this file).
#include <stdint.h>
#include <stdlib.h>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

// wayland-scanner marks the tables hidden, which the earlier declarations
// already settled; the executable exports none of its symbols either way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" {
#include "wlr-foreign-toplevel-management-unstable-v1-protocol.c"
}
#pragma GCC diagnostic pop
