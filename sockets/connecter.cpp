#include "sockets/connecter.h"

#include "logging/logger.h"
#include "sockets/port_text.h"

namespace Sockets {

SocketConnecter::SocketConnecter() : Socket(IP4) {}

SocketConnecter::~SocketConnecter() {
    logWrite("\n  -- SocketConnecter instance destroyed");
}

bool SocketConnecter::connectToServer(const std::string& address, std::uint32_t port) {
    // Connecting again replaces the connection: the socket held before is released first.
    if (validState()) {
        shutDown();
        close();
    }

    if (!resolve(address.c_str(), servicePortText(port))) {
        return false;
    }

    for (addrCursor = addrList; addrCursor != nullptr; addrCursor = addrCursor->ai_next) {
        handle = Platform::socket(addrCursor->ai_family, addrCursor->ai_socktype,
                                  addrCursor->ai_protocol);
        if (handle == Platform::invalidSocket) {
            const int error = Platform::lastError();
            logWrite("\n\n  -- socket failed with error: " + toString(error));
            releaseAddresses();
            return false;
        }
        lastResult = Platform::connect(handle, addrCursor->ai_addr, addrCursor->ai_addrlen);
        if (lastResult != Platform::socketError) {
            break;
        }
        const int error = Platform::lastError();
        close();
        logWrite("\n  -- WSAGetLastError returned " + toString(error));
    }

    releaseAddresses();
    if (validState()) {
        return true;
    }
    logWrite("\n  -- unable to connect to server, error = " + toString(Platform::lastError()));
    return false;
}

}  // namespace Sockets
