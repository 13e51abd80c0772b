#include "sockets/connecter.h"

#include "logging/logger.h"
#include "sockets/port_text.h"

namespace Sockets {

SocketConnecter::SocketConnecter() : Socket(IP4) {}

SocketConnecter::~SocketConnecter() { logWrite("\n  -- SocketConnecter instance destroyed"); }

bool SocketConnecter::connectToServer(const std::string& address, std::uint32_t port) {
    // Connecting again replaces the connection: the socket held before is released first.
    shutDown();
    close();

    const std::string sPort = servicePortText(port);
    lastResult = Platform::getaddrinfo(address.c_str(), sPort.c_str(), &hints, &addrList);
    if (lastResult != 0) {
        addrList = nullptr;
        logWrite("\n  -- getaddrinfo failed with error: " + toString(lastResult));
        return false;
    }

    for (addrCursor = addrList; addrCursor != nullptr; addrCursor = addrCursor->ai_next) {
        handle = Platform::socket(addrCursor->ai_family, addrCursor->ai_socktype,
                                  addrCursor->ai_protocol);
        if (handle == Platform::INVALID_SOCKET) {
            const int error = Platform::WSAGetLastError();
            logWrite("\n\n  -- socket failed with error: " + toString(error));
            Platform::freeaddrinfo(addrList);
            addrList = nullptr;
            addrCursor = nullptr;
            return false;
        }
        lastResult = Platform::connect(handle, addrCursor->ai_addr, addrCursor->ai_addrlen);
        if (lastResult != Platform::SOCKET_ERROR) {
            break;
        }
        const int error = Platform::WSAGetLastError();
        close();
        logWrite("\n  -- WSAGetLastError returned " + toString(error));
    }

    Platform::freeaddrinfo(addrList);
    addrList = nullptr;
    addrCursor = nullptr;

    if (validState()) {
        return true;
    }
    logWrite("\n  -- unable to connect to server, error = " + toString(Platform::WSAGetLastError()));
    return false;
}

}  // namespace Sockets
