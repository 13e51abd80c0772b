// Receives one file and checks the copy: listens on a port of the system's choosing, says which,
// takes one connection, and stores what arrives in the file named on the command line. The
// sender sends the length first (8 bytes, most significant first), then the bytes, then their
// checksum; the receiver answers "ok" or "mismatch" as a string message.
//
//     file_receive COPY        prints "file_receive listening on TCP port N"
#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

#include "examples/checksum.h"
#include "logging/logger.h"
#include "sockets/sockets.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: file_receive COPY\n";
        return 2;
    }
    logAttach(&std::cerr);  // the library's own messages
    logStart();
    Sockets::SocketSystem system;
    Sockets::SocketListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    if (!listener.bind() || !listener.listen()) {
        return 1;
    }
    std::cout << "file_receive listening on TCP port " << listener.localPort().number()
              << std::endl;
    Sockets::Socket sender = listener.accept();

    Word header{};
    if (!sender.recvBuffer(header.size(), header.data())) {
        std::cerr << "the sender closed before the length\n";
        return 1;
    }
    const std::uint64_t length = fromWord(header);

    std::ofstream copy(argv[1], std::ios::binary);
    Checksum checksum;
    std::vector<char> chunk(std::size_t{64} * 1024);
    for (std::uint64_t left = length; left > 0;) {
        const std::size_t count =
            left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
        if (!sender.recvBuffer(count, chunk.data())) {
            std::cerr << "the sender closed " << left << " bytes early\n";
            return 1;
        }
        copy.write(chunk.data(), static_cast<std::streamsize>(count));
        checksum.add(chunk.data(), count);
        left -= count;
    }
    copy.close();

    Word theirs{};
    const bool received = sender.recvBuffer(theirs.size(), theirs.data());
    const bool same = received && fromWord(theirs) == checksum.result() && copy.good();
    sender.sendString(same ? "ok" : "mismatch", '\0');
    std::cout << "received " << length << " bytes: " << (same ? "copy checked" : "copy differs")
              << std::endl;
    return same ? 0 : 1;
}
