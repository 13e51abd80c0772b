// A server for the soak runs whose handler throws on every other connection: it receives the
// command, then throws a std::runtime_error, a std::bad_alloc or an int in turn. The connections
// between are served by the real ClientHandler. Listens where Server does and, like it, runs
// until one character is read from the console.
#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "logging/logger.h"
#include "server/client_handler.h"
#include "sockets/sockets.h"

namespace {

class EveryOtherThrows {
  public:
    void operator()(Sockets::Socket&& socket) const {
        const std::uint64_t n = connections->fetch_add(1);
        if (n % 2 == 0) {
            ClientHandler()(std::move(socket));
            return;
        }
        socket.recvString('\0');
        switch (n / 2 % 3) {
            case 0:
                throw std::runtime_error("handler gave up on connection " + std::to_string(n));
            case 1:
                throw std::bad_alloc();
            default:
                throw static_cast<int>(n);
        }
    }

  private:
    std::shared_ptr<std::atomic<std::uint64_t>> connections =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace

int main() {
    logAttach(&std::cout);
    logStart();
    logTitle("Testing Socket Server with a handler that throws", '=');
    try {
        Sockets::SocketSystem ss;
        Sockets::SocketListener sl(9070, Sockets::IP6);
        sl.start(EveryOtherThrows());
        logWrite("\n -------------------\n  press key to exit: \n -------------------");
        std::cout.flush();
        std::cin.get();
    } catch (const std::exception& ex) {
        logWrite("\n  Exception caught:");
        logWrite(std::string("\n  ") + "\n  " + ex.what() + "\n\n");
    }
    return 0;
}
