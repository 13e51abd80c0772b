// A request-reply server: answers each request with its text reversed. Replies leave at once
// (no-delay), a client that stays silent for two seconds is closed (a receive time-out), and a
// request longer than 1024 bytes closes its connection (the string bound). Runs until a line, or
// the end of input, arrives on standard input.
//
//     request_reply_server     prints "request_reply_server listening on TCP port N"
#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>

#include "logging/logger.h"
#include "sockets/sockets.h"

namespace {
constexpr std::size_t longestRequest = 1024;
constexpr std::chrono::milliseconds idleLimit{2000};
}  // namespace

int main() {
    logAttach(&std::cerr);
    logStart();
    Sockets::SocketSystem system;
    Sockets::SocketListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    const bool started = listener.start([](Sockets::Socket&& client) {
        client.setNoDelay(true);
        client.setReceiveTimeout(idleLimit);
        for (;;) {
            std::string request = client.recvString('\0', longestRequest);
            if (client.getLastResult() != 1) {
                break;
            }
            const std::string reply(request.rbegin(), request.rend());
            if (!client.sendString(reply, '\0')) {
                break;
            }
        }
        if (client.getLastResult() == Sockets::Socket::tooLong) {
            logWrite("\n  request_reply_server: a request was too long; connection closed");
        } else if (client.getLastResult() == Sockets::socketError &&
                   Sockets::isTimeout(Sockets::lastError())) {
            logWrite("\n  request_reply_server: a client stayed silent; connection closed");
        }
    });
    if (!started) {
        return 1;
    }
    std::cout << "request_reply_server listening on TCP port " << listener.localPort().number()
              << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
}
