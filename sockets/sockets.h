#pragma once

// The socket library: socket layer start-up, sockets and their data transfer, the connecter and
// the listener.
#include "sockets/basics.h"
#include "sockets/connecter.h"
#include "sockets/listener.h"
#include "sockets/socket.h"
#include "sockets/socket_system.h"
