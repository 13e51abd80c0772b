// A program that logs like Server and Client do and then returns from main, so that the exit
// sequence can be checked from outside. The one argument picks what it logs.
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "logging/logger.h"

namespace {

// Queues many messages and returns at once: the writer is still busy when main returns.
int drain() {
    logExitSpacer();
    logAttach(&std::cout);
    logStart();
    logTitle("Exit Drain", '=');
    for (int i = 0; i < 2000; ++i) {
        logWrite("\n  message " + toString(i));
    }
    return 0;
}

int neverStarted() {
    logExitSpacer();
    logAttach(&std::cout);
    logTitle("Never Started", '=');
    logWrite("\n  dropped");
    return 0;
}

// A detached thread keeps writing while main returns.
int lateWriter() {
    logExitSpacer();
    logAttach(&std::cout);
    logStart();
    logTitle("Late Writer", '=');
    static std::atomic<size_t> written{0};
    std::thread([] {
        for (size_t j = 0; j < 100'000'000; ++j) {
            logWrite("\n  late " + toString(j));
            written.store(j + 1);
        }
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (written.load() < 1000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 100; ++i) {
        logWrite("\n  main " + toString(i));
    }
    return 0;
}

// Does not ask for the spacer: the program's own output is all it prints.
int json() {
    logAttach(&std::cerr);
    logStart();
    logWrite("\n  logged");
    std::cout << "{}";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "drain") == 0) {
        return drain();
    }
    if (argc == 2 && std::strcmp(argv[1], "never-started") == 0) {
        return neverStarted();
    }
    if (argc == 2 && std::strcmp(argv[1], "late-writer") == 0) {
        return lateWriter();
    }
    if (argc == 2 && std::strcmp(argv[1], "json") == 0) {
        return json();
    }
    std::cerr << "usage: " << argv[0] << " drain|never-started|late-writer|json\n";
    return 2;
}
