/*
 * Turns the command line into ServerOptions and works out the limits that main applies from them.
 * parseServerOptions walks the arguments once and returns at the first one it cannot take; rules
 * between flags are checked after the walk, so the order of flags does not matter. Numbers go
 * through wholeNumber, which the activation code shares. connectionCap and handshakeLimit then
 * choose the effective limits from the parsed options.
 */
#include "server/server_options.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

// The time a TLS handshake may take unless the idle limit is shorter.
constexpr std::chrono::seconds handshakeDefault{5};

// The longest time limit taken: about 31 years, far from any clock's range.
constexpr std::uint64_t maxSeconds = 1'000'000'000;

// The most event loop threads taken.
constexpr std::uint64_t maxWorkers = 1024;

ParsedOptions refused(std::string error) {
    return {std::nullopt, std::move(error)};
}

}  // namespace

std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // For an unsigned type from_chars takes no sign and no leading space, and it reports a number
    // too large for 64 bits as an error. It stops at the first character that is not a digit:
    // "12x" gives 12 with stop at the x, so the comparison with end refuses it.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value > max) {
        return std::nullopt;
    }
    return value;
}

const char* const serverUsage =
    "usage: Server [--idle-timeout SECONDS] [--message-timeout SECONDS] [--send-timeout SECONDS]"
    " [--max-connections N] [--tls-cert FILE --tls-key FILE] [--unix PATH] [--no-delay]"
    " [--event-loop [--workers N]]\n";

ParsedOptions parseServerOptions(const std::vector<std::string>& args) {
    ServerOptions options;
    // Each flag but --no-delay and --event-loop takes the argument after it as its value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Ends the walk at once: a mistake before this flag has already been refused, and whatever
        // follows it is not looked at.
        if (flag == "--help" || flag == "-h") {
            return {std::nullopt, {}, true};
        }
        if (flag == "--no-delay") {
            options.noDelay = true;
            continue;
        }
        if (flag == "--event-loop") {
            options.eventLoop = true;
            continue;
        }
        if (flag == "--workers") {
            if (i + 1 == args.size()) {
                return refused("Server: --workers needs a value");
            }
            const std::string& text = args[++i];
            const auto value = wholeNumber(text, maxWorkers);
            // Zero is refused, so the check after the loop can take a nonzero count to mean that
            // --workers was given.
            if (!value || *value == 0) {
                return refused("Server: --workers takes a whole number from 1 to 1024, not \"" +
                               text + "\"");
            }
            options.workers = static_cast<std::size_t>(*value);
            continue;
        }
        if (flag == "--tls-cert" || flag == "--tls-key") {
            // An empty name is refused because an empty string stands for a flag not given, both
            // in the pairing check below and in main.
            if (i + 1 == args.size() || args[i + 1].empty()) {
                return refused("Server: " + flag + " needs a file");
            }
            (flag == "--tls-cert" ? options.tlsCertificate : options.tlsKey) = args[++i];
            continue;
        }
        if (flag == "--unix") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                return refused("Server: --unix needs a path");
            }
            options.unixPath = args[++i];
            continue;
        }
        // Stays null for --max-connections alone; that null then selects the upper bound, the
        // wording of the error and the field the number is stored in.
        std::chrono::seconds* limit = nullptr;
        if (flag == "--idle-timeout") {
            limit = &options.idleTimeout;
        } else if (flag == "--message-timeout") {
            limit = &options.messageTimeout;
        } else if (flag == "--send-timeout") {
            limit = &options.sendTimeout;
        } else if (flag != "--max-connections") {
            return refused("Server: unknown option \"" + flag + "\"");
        }
        if (i + 1 == args.size()) {
            return refused("Server: " + flag + " needs a value");
        }
        const std::string& text = args[++i];
        const auto value = wholeNumber(text, limit != nullptr ? maxSeconds : SIZE_MAX);
        if (!value) {
            std::string error = "Server: " + flag + " takes a whole number";
            error += limit != nullptr ? " of seconds" : "";
            error += ", not \"" + text + "\"";
            return refused(std::move(error));
        }
        if (limit != nullptr) {
            *limit = std::chrono::seconds(*value);
        } else {
            options.maxConnections = static_cast<std::size_t>(*value);
        }
    }
    // True when exactly one of the two is empty; both or neither pass.
    if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
        return refused("Server: --tls-cert and --tls-key go together");
    }
    if (options.workers != 0 && !options.eventLoop) {
        return refused("Server: --workers needs --event-loop");
    }
    // Replies go out at once in the event mode: a loop thread serves many connections, and a
    // reply held back for the peer's delayed acknowledgement holds up the whole exchange.
    options.noDelay = options.noDelay || options.eventLoop;
    return {options, {}};
}

std::size_t connectionCap(const ServerOptions& options, std::size_t descriptorLimit) {
    // A number given by the user is returned as it is, even when it exceeds descriptorLimit.
    if (options.maxConnections) {
        return *options.maxConnections;
    }
    if (descriptorLimit == 0) {
        return 0;
    }
    // At exactly twice the reserve, half the limit and the limit less the reserve are equal, so
    // the cap does not jump between the two rules. Below the reserve the subtraction would wrap
    // around, which halving avoids.
    if (descriptorLimit > 2 * reservedDescriptors) {
        return descriptorLimit - reservedDescriptors;
    }
    // A limit of 1 halves to 0, so 1 is returned instead; 0 comes only from a descriptorLimit of 0
    // or from the user.
    return descriptorLimit / 2 > 0 ? descriptorLimit / 2 : 1;
}

std::chrono::seconds handshakeLimit(const ServerOptions& options) {
    // An idle limit of 3 seconds gives 3 and one of 60 gives 5. Zero means no idle limit, and
    // without the first test it would count as the shorter one.
    if (options.idleTimeout.count() != 0 && options.idleTimeout < handshakeDefault) {
        return options.idleTimeout;
    }
    return handshakeDefault;
}
