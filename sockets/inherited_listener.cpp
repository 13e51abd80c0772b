// A listener on a listening socket the process inherited. POSIX only: see listener.h.
#include "sockets/listener.h"

namespace Sockets {

SocketListener SocketListener::inherited(SocketHandle listening) {
    SocketListener listener(0U, IP6);
    listener.inheritedSocket = true;
    int family = Platform::familyInet6;
    if (Platform::adoptListening(listening, &family) != 0) {
        const int error = Platform::lastError();
        report(Lines::inheritedRefused, {toString(error)}, errorCodeOf(error));
        listener.bindError = error;
        Platform::setLastError(error);
        return listener;
    }
    listener.handle = listening;
    listener.ipVersion = family == Platform::familyInet6 ? IP6 : IP4;
    const TcpPort port{Platform::localPort(listening)};
    listener.where = TcpEndpoint{"", port, listener.ipVersion};
    listener.port = portNumberFor(port);
    return listener;
}

}  // namespace Sockets
