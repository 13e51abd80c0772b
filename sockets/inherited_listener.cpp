// A listener on a listening socket the process inherited. POSIX only: see listener.h.
#include "sockets/listener.h"

#include <variant>

namespace Sockets {

bool Acceptor::adoptInherited(SocketHandle listening) {
    inheritedSocket = true;
    int family = Platform::familyInet6;
    if (Platform::adoptListening(listening, &family) != 0) {
        // Read before report, whose logging may change the system's error number, and set again
        // below for the caller.
        const int error = Platform::lastError();
        report(Lines::inheritedRefused, {toString(error)}, errorCodeOf(error));
        bindError = error;
        Platform::setLastError(error);
        return false;
    }
    // Stored only once the socket has been accepted as a listening one; a refusal returns before
    // this.
    handle = listening;
    ipVersion = family == Platform::familyInet6 ? IP6 : IP4;
    where = TcpEndpoint{"", TcpPort{Platform::localPort(listening)}, ipVersion};
    return true;
}

SocketListener SocketListener::inherited(SocketHandle listening) {
    SocketListener listener(0U, IP6);
    // A refused socket still yields a listener, with its port left as constructed and the error in
    // bindError.
    if (listener.adoptInherited(listening)) {
        listener.port = portNumberFor(std::get<TcpEndpoint>(listener.where).port);
    }
    return listener;
}

}  // namespace Sockets
