/*
 * Deals with a time limit that ran out: sendEnded picks out the failed sends that timed out, and
 * limitPassed counts and reports the limit and marks the connection lost.
 */
#include "server/client_handler.h"

#include <string>

#include "logging/logger.h"
#include "sockets/lines.h"

bool ClientHandler::sendEnded(bool sent) {
    // With a send limit of zero no failed send is put down to a limit.
    if (!sent && limits.send.count() != 0 && ClientHandlerServe::timedOut()) {
        limitPassed(Sockets::Limit::send, limits.send);
    }
    return sent;
}

void ClientHandler::limitPassed(Sockets::Limit which, std::chrono::seconds limit) {
    // Counted in the counters of the listener serving this connection.
    Sockets::countLimit(which);
    const Sockets::Line& line = which == Sockets::Limit::idle ? Sockets::Lines::idleLimitReached
                                : which == Sockets::Limit::message
                                    ? Sockets::Lines::messageLimitReached
                                    : Sockets::Lines::sendLimitReached;
    Sockets::report(line, {toString(static_cast<size_t>(limit.count())), ""});
    lost = true;
}
