#include <exception>
#include <iostream>

#include "logging/logger.h"
#include "server/client_handler.h"
#include "sockets/sockets.h"

int main() {
    logAttach(&std::cout);
    logStart();
    logTitle("Testing Socket Server", '=');
    try {
        Sockets::SocketSystem ss;
        ClientHandler cp;
        Sockets::SocketListener sl(9070, Sockets::IP6);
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
