// Feeds arbitrary bytes to the server side of a TLS handshake, over the scripted socket layer:
// the input is everything the client sends before its stream ends. No input completes a
// handshake, and none may crash, leak, hang past the handshake's deadline, or end in a
// connection that reads as established or as closed in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sockets/tls.h"
#include "tests/scripted/stand_in.h"
#include "tests/tls/certificates.h"

namespace {

const Sockets::TlsServerContext& serverContext() {
    static const Sockets::TlsServerContext context = [] {
        const TestCertificates::Pem& pem = TestCertificates::certificates().server;
        return Sockets::TlsServerContext::fromPem(pem.certificate, pem.key);
    }();
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const Sockets::TlsServerContext& context = serverContext();
    Fuzz::expect(context.valid(), "the server context could not be made");
    Scripted::Script& script = Scripted::reset();
    script.incoming.assign(reinterpret_cast<const char*>(data), size);
    Sockets::Socket accepted(Sockets::SocketHandle{7});
    Sockets::TlsSocket tls = Sockets::TlsSocket::handshakeAsServer(std::move(accepted), context,
                                                                   std::chrono::milliseconds(1000));
    Fuzz::expect(!tls.validState(), "a handshake completed on arbitrary bytes");
    Fuzz::expect(!tls.tlsErrorText().empty(), "a failed handshake gave no reason");
    Fuzz::expect(tls.getLastResult() != 1 && tls.getLastResult() != 0,
                 "a failed handshake read as success or as an orderly close");
    Fuzz::expect(tls.recvString('\0').empty() && tls.getLastResult() == Sockets::socketError,
                 "a receive on a failed connection did not fail");
    return 0;
}
