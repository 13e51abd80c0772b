#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What Server's command line sets: the time limits on every connection, the cap on connections
// served at once, the files that turn TLS on, a local socket to listen on, no-delay, and the
// serving mode. No flags give the defaults.
struct ServerOptions {
    // How long a connection may wait before a message begins; 0 for no limit.
    std::chrono::seconds idleTimeout{60};
    // How long one message may take from its first byte to its last; 0 for no limit.
    std::chrono::seconds messageTimeout{30};
    // How long one send may wait for a peer that does not read; 0 for no limit.
    std::chrono::seconds sendTimeout{30};
    // The most connections served at once; unset: derived from the descriptor limit (see
    // connectionCap); 0 for no cap.
    std::optional<std::size_t> maxConnections;
    // PEM files of the certificate chain (the certificate first) and its private key: given
    // both, every connection is served over TLS; given neither, over plain TCP.
    std::string tlsCertificate;
    std::string tlsKey;
    // A local (Unix domain) socket path, or "@name" for an abstract name on Linux, to listen on
    // instead of the TCP port; empty: the TCP port.
    std::string unixPath;
    // Sends each reply at once (TCP_NODELAY) on every accepted connection instead of holding
    // it back until the peer acknowledges the one before.
    bool noDelay = false;
    // Serves every connection on a few event loop threads instead of a thread per connection;
    // --event-loop also turns noDelay on.
    bool eventLoop = false;
    // The event loop threads: 0 for one per core.
    std::size_t workers = 0;
};

// The options of a command line (without the program's name), or, when it is malformed, the
// error to show: an unknown flag, a flag without its value, a value that is not a whole number
// in range, one of the two TLS files without the other, or --workers without --event-loop. The
// files themselves are not read here. --help or -h asks for the usage alone: help is set, and
// options and error are empty.
struct ParsedOptions {
    std::optional<ServerOptions> options;
    std::string error;
    bool help = false;
};
ParsedOptions parseServerOptions(const std::vector<std::string>& args);

// A whole decimal number of at most max, digits only (no sign, no space); nothing otherwise.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t max);

// The command line's usage text, one line ending in "\n".
extern const char* const serverUsage;

// Descriptors kept free for what is not a connection: the standard streams, the listening socket
// and the files the system opens now and then.
inline constexpr std::size_t reservedDescriptors = 32;

// The cap on connections served at once: maxConnections when given, else as many as the
// descriptor limit leaves after the reserve (half of it when the limit is that small), so that
// accepting never runs out of descriptors; 0 (no cap) when the system sets no descriptor limit.
std::size_t connectionCap(const ServerOptions& options, std::size_t descriptorLimit);

// How long a TLS connection's handshake may take: 5 seconds, or the idle limit when that is
// shorter, since a client that has not finished its handshake has sent no message yet.
std::chrono::seconds handshakeLimit(const ServerOptions& options);
