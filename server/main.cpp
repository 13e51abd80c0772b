#include <algorithm>
#include <cstddef>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "server/client_handler.h"
#include "server/memory_return.h"
#include "server/server_options.h"
#include "sockets/sockets.h"

// The console's queue stays within 4 MiB: a conversation queues a few KiB, and a peer text is
// shown cut to a few hundred bytes, so only a flood against a console that is not read reaches
// it. Past it lines are dropped and counted rather than held without end.
constexpr std::size_t consoleQueueLimit = std::size_t{4} * 1024 * 1024;

int main(int argc, char* argv[]) {
    logExitSpacer();
    const ParsedOptions parsed =
        parseServerOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::cerr << parsed.error << "\n" << serverUsage;
        return 2;
    }
    const ServerOptions& options = *parsed.options;
    // One allocator pool per core, not eight: thousands of connection threads would otherwise
    // spread over so many pools that what they free stays resident long after they end.
    Sockets::limitAllocatorPools(std::max(1U, std::thread::hardware_concurrency()));

    logAttach(&std::cout);
    logSetQueueLimit(consoleQueueLimit);
    logStart();
    logTitle("Testing Socket Server", '=');
    try {
        Sockets::SocketSystem ss;
        ReturningMemory<ClientHandler> cp{ClientHandler(ConnectionLimits{
            options.idleTimeout, options.messageTimeout, options.sendTimeout, true})};
        Sockets::SocketListener sl(9070, Sockets::IP6);
        sl.setConnectionLimit(connectionCap(options, Sockets::descriptorLimit()));
        sl.start(cp);
        logWrite("\n -------------------\n  press key to exit: \n -------------------");
        std::cout.flush();
        std::cin.get();
    } catch (const std::exception& ex) {
        logWrite("\n  Exception caught:");
        logWrite(std::string("\n  ") + "\n  " + ex.what() + "\n\n");
    }
    return 0;
}
