#pragma once

/// @file
/// The TLS library (target Sockets::tls): contexts, TLS connections, the TLS connecter and the
/// TLS listener.

#include "logging/requires_cxx20.h"

#include "sockets/tls/context.h"        // IWYU pragma: export
#include "sockets/tls/tls_connecter.h"  // IWYU pragma: export
#include "sockets/tls/tls_listener.h"   // IWYU pragma: export
#include "sockets/tls/tls_socket.h"     // IWYU pragma: export
