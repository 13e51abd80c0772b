#pragma once

/// @file
/// The socket library in one include: socket layer start-up, sockets and their data transfer,
/// the connecter, the listener and the buffered reader.

#include "logging/requires_cxx20.h"

#include "sockets/acceptor.h"
#include "sockets/basics.h"
#include "sockets/connecter.h"
#include "sockets/connection.h"
#include "sockets/endpoint.h"
#include "sockets/error.h"
#include "sockets/events.h"
#include "sockets/listener.h"
#include "sockets/socket.h"
#include "sockets/socket_reader.h"
#include "sockets/socket_system.h"
