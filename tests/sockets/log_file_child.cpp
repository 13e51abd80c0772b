// A program that logs into a file of its own, as a library user's service does: the file is a
// std::ofstream in main's scope, and the listener and the socket system log as they are destroyed,
// the socket system after the file is gone. Stopping or detaching the logger before the file
// goes makes that safe. Arguments: the mode (stop, detach or full) and the log file's path; in
// the mode full the path is a device that refuses every write (/dev/full), and the stream throws.
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "logging/logger.h"
#include "sockets/sockets.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " stop|detach|full LOG_PATH\n";
        return 2;
    }
    const std::string mode = argv[1];
    {
        Sockets::SocketSystem system;
        std::ofstream file(argv[2]);
        if (mode == "full") {
            file.exceptions(std::ios::badbit);
        }
        logAttach(&file);
        logStart();
        Sockets::SocketListener listener(0, Sockets::IP4);
        if (!listener.start([](Sockets::Socket&&) {})) {
            return 3;
        }
        // More than a file's buffer holds, so that the full device fails an insertion.
        for (int i = 0; i < 1000; ++i) {
            logWrite("\n  served " + toString(i));
        }
        if (mode == "stop") {
            logStop();
        } else if (mode == "detach") {
            // Everything so far printed; then the logger runs on with nothing attached.
            logStop();
            logStart();
            logDetach();
            logWrite("\n  dropped: nothing attached");
        } else {
            logStop();
            std::cout << (logFailedWrites() > 0 ? "failures counted" : "no failure counted");
            logDetach();
        }
    }
    return 0;
}
