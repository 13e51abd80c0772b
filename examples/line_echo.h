#pragma once

// The line echo of the echo examples, written once for any connection, plain or TLS.
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "sockets/connection.h"

// The server's side: sends each line back until the client closes or a line is longer than
// longest; returns how many lines it echoed. getLastResult() then tells which ended it.
template <Sockets::Connection C>
std::size_t echoLines(C& client, std::size_t longest) {
    std::size_t lines = 0;
    for (;;) {
        const std::string line = client.recvString('\n', longest);
        if (client.getLastResult() != 1 || !client.sendString(line, '\n')) {
            return lines;
        }
        ++lines;
    }
}

// The client's side: sends each line, prints its echo, then ends its stream and waits for the
// server to end its own. True when every echo matched and the server closed in order.
template <Sockets::Connection C>
bool exchangeLines(C& server, const std::vector<std::string>& lines) {
    bool allEchoed = true;
    for (const std::string& line : lines) {
        server.sendString(line, '\n');
        const std::string echo = server.recvString('\n', line.size());
        std::cout << "echo: " << echo << std::endl;
        allEchoed = allEchoed && server.getLastResult() == 1 && echo == line;
    }
    // Done: the server sees the end of the stream (over TLS, the close-notify) and closes its
    // side too.
    server.shutDownSend();
    server.recvString('\n', 0);
    const bool closed = server.getLastResult() == 0;
    std::cout << (allEchoed && closed ? "all lines echoed" : "echo failed") << std::endl;
    return allEchoed && closed;
}
