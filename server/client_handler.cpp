#include "server/client_handler.h"

#include <string>

#include "logging/logger.h"

bool ClientHandler::sendEnded(bool sent) {
    if (!sent && limits.send.count() != 0 && ClientHandlerServe::timedOut()) {
        limitPassed("send", limits.send);
    }
    return sent;
}

void ClientHandler::limitPassed(const char* which, std::chrono::seconds limit) {
    logWrite(std::string("\n  server ") + which + " limit of " +
             toString(static_cast<size_t>(limit.count())) + " s reached");
    lost = true;
}
