// OpenSSL's reads and writes carried by the library's own Socket.
#include <openssl/bio.h>

#include <cstddef>

#include "sockets/basics.h"
#include "sockets/tls/connection.h"
#include "sockets/tls/openssl/state.h"

namespace Sockets::TlsDetail {

namespace {

ConnectionState& owner(BIO* bio) {
    return *static_cast<ConnectionState*>(BIO_get_data(bio));
}

// Records a failed socket call. A call that would have to wait asks the TLS library to try again
// later: the caller waits for the socket outside the connection's lock and calls again.
int socketFailed(BIO* bio, bool reading) {
    ConnectionState& connection = owner(bio);
    connection.socketErrorNumber = lastError();
    if (isTimeout(connection.socketErrorNumber)) {
        BIO_set_flags(bio, (reading ? BIO_FLAGS_READ : BIO_FLAGS_WRITE) | BIO_FLAGS_SHOULD_RETRY);
    }
    return -1;
}

// Neither call ever blocks, so that the TLS library, called under the connection's lock, never
// holds it while waiting for the peer.
int readSome(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    ConnectionState& connection = owner(bio);
    const int received = Platform::recv(connection.handle(), buffer, static_cast<std::size_t>(size),
                                        Platform::receiveNoWait);
    connection.socketDrained = received < size;
    if (received > 0) {
        return received;
    }
    if (received == 0) {
        connection.socketEnded = true;
        return 0;
    }
    return socketFailed(bio, true);
}

int writeSome(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const int sent = Platform::send(owner(bio).handle(), data, static_cast<std::size_t>(size),
                                    Platform::sendNoWait);
    if (sent > 0) {
        return sent;
    }
    if (sent == 0) {
        // No room in the system's buffer yet.
        BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    return socketFailed(bio, false);
}

long control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            // Tells the TLS library that a read of 0 was the socket's end, not an error.
            return owner(bio).socketEnded ? 1 : 0;
        default:
            return 0;
    }
}

int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* makeMethod() {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "Sockets");
    if (method != nullptr) {
        BIO_meth_set_read(method, readSome);
        BIO_meth_set_write(method, writeSome);
        BIO_meth_set_ctrl(method, control);
        BIO_meth_set_create(method, create);
    }
    return method;
}

}  // namespace

BIO* socketBio(ConnectionState& connection) {
    // One method for the whole process, made on first use; it lives until the process ends.
    static BIO_METHOD* const method = makeMethod();
    if (method == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio != nullptr) {
        BIO_set_data(bio, &connection);
    }
    return bio;
}

}  // namespace Sockets::TlsDetail
