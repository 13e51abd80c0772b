// Sends one file to file_receive: its length first (8 bytes, most significant first), then its
// bytes with sendBuffer, then their checksum, and prints the receiver's verdict.
//
//     file_send FILE PORT [HOST]     HOST defaults to localhost
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "examples/checksum.h"
#include "logging/logger.h"
#include "sockets/sockets.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: file_send FILE PORT [HOST]\n";
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary | std::ios::ate);
    if (!file) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    const auto length = static_cast<std::uint64_t>(file.tellg());
    file.seekg(0);
    const auto tcpPort = static_cast<std::uint16_t>(std::stoul(argv[2]));

    logAttach(&std::cerr);
    logStart();
    Sockets::SocketSystem system;
    Sockets::SocketConnecter receiver;
    // The library swaps the two bytes of the port number it is given.
    if (!receiver.connectToServer(argc == 4 ? argv[3] : "localhost", Sockets::TcpPort{tcpPort})) {
        return 1;
    }

    const Word header = toWord(length);
    bool sent = receiver.sendBuffer(header.size(), header.data());

    Checksum checksum;
    std::vector<char> chunk(std::size_t{64} * 1024);
    while (sent &&
           file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())).gcount() > 0) {
        const auto count = static_cast<std::size_t>(file.gcount());
        checksum.add(chunk.data(), count);
        sent = receiver.sendBuffer(count, chunk.data());
    }
    const Word digest = toWord(checksum.result());
    sent = sent && receiver.sendBuffer(digest.size(), digest.data());

    const std::string verdict = receiver.recvString('\0');
    std::cout << "sent " << length << " bytes: receiver says " << (sent ? verdict : "nothing")
              << std::endl;
    return sent && verdict == "ok" ? 0 : 1;
}
