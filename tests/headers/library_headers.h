#pragma once

// Every public header of the library.
#include "logging/blocking_queue.h"
#include "logging/display.h"
#include "logging/exit_spacer.h"
#include "logging/logger.h"
#include "logging/message_batch.h"
#include "logging/requires_cxx20.h"
#include "sockets/basics.h"
#include "sockets/connecter.h"
#include "sockets/events.h"
#include "sockets/lines.h"
#include "sockets/listener.h"
#include "sockets/platform/platform.h"
#include "sockets/socket.h"
#include "sockets/socket_reader.h"
#include "sockets/socket_system.h"
#include "sockets/sockets.h"
