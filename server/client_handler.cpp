#include "server/client_handler.h"

#include <string>

#include "logging/logger.h"

bool ClientHandler::sendEnded(bool sent) {
    if (!sent && limits.send.count() != 0 && ClientHandlerServe::timedOut()) {
        limitPassed(Sockets::Limit::send, limits.send);
    }
    return sent;
}

void ClientHandler::limitPassed(Sockets::Limit which, std::chrono::seconds limit) {
    // Counted in the counters of the listener serving this connection.
    Sockets::countLimit(which);
    const char* const name = which == Sockets::Limit::idle      ? "idle"
                             : which == Sockets::Limit::message ? "message"
                                                                : "send";
    logWrite(std::string("\n  server ") + name + " limit of " +
             toString(static_cast<size_t>(limit.count())) + " s reached");
    lost = true;
}
