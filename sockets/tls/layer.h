#pragma once

/// @file
/// What a connection layered over a Socket (a TLS connection) takes from the Socket it wraps,
/// written once: the options, the time-outs and deadlines, the handle and the local port, and the
/// whole-buffer transfers made of the layer's own single sends and receives.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

#include "sockets/socket.h"

namespace Sockets {

/// The time limits a layer keeps for its own waits on the socket: it waits itself, so the
/// socket's own settings do not bound it.
struct LayerLimits {
    std::chrono::milliseconds receiveTimeout{0};  ///< As Socket::setReceiveTimeout; 0: none.
    std::chrono::milliseconds sendTimeout{0};     ///< As Socket::setSendTimeout; 0: none.
    /// As Socket::setReceiveDeadline; the clock's last point: none.
    std::chrono::steady_clock::time_point receiveDeadline =
        std::chrono::steady_clock::time_point::max();
    /// As Socket::setSendDeadline; the clock's last point: none.
    std::chrono::steady_clock::time_point sendDeadline =
        std::chrono::steady_clock::time_point::max();
};

/// The base of a connection Layer over a Socket. Layer gives it, privately with this class as a
/// friend, transport(): the Socket it wraps, null when it holds none; limits(): the LayerLimits
/// it keeps, null when it holds none; and its own sendSome, recvSome and recvString(char,
/// size_t). Each operation here has the contract of Socket's operation of the same name, on the
/// layer's stream; one called while the layer holds no socket returns false (TcpPort{0}, or
/// invalidSocket, for the queries).
template <typename Layer>
class ConnectionLayer {
  public:
    /// Sends exactly `bytes` bytes through the layer's single sends; true at once for 0 bytes.
    bool sendBuffer(std::size_t bytes, const char* data) {
        return whole(bytes, data, [this](std::size_t count, const char* from) {
            return layer().sendSome(count, from);
        });
    }
    /// Receives exactly `bytes` bytes through the layer's single receives; the bytes that arrived
    /// before a failure are at the start of buffer.
    bool recvBuffer(std::size_t bytes, char* buffer) {
        return whole(bytes, buffer, [this](std::size_t count, char* into) {
            return layer().recvSome(count, into);
        });
    }
    /// One string message without a length limit.
    std::string recvString(char terminator) {
        return layer().recvString(terminator, std::numeric_limits<std::size_t>::max());
    }

    /// Set on the socket.
    bool setNoDelay(bool on) {
        Socket* socket = layer().transport();
        return socket != nullptr && socket->setNoDelay(on);
    }
    /// Keep-alive probes on the socket, with the system's times.
    bool setKeepAlive(bool on) {
        Socket* socket = layer().transport();
        return socket != nullptr && socket->setKeepAlive(on);
    }
    /// Keep-alive probes on the socket, with their times.
    bool setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval,
                      int count) {
        Socket* socket = layer().transport();
        return socket != nullptr && socket->setKeepAlive(on, idle, interval, count);
    }
    /// Bounds each of the layer's waits to receive; a negative time-out is refused. Kept by the
    /// layer, and set on the socket too once it is connected.
    bool setReceiveTimeout(std::chrono::milliseconds timeout) {
        return timeout >= std::chrono::milliseconds(0) &&
               keep(&LayerLimits::receiveTimeout, timeout, &Socket::setReceiveTimeout);
    }
    /// Bounds each of the layer's waits to send, as setReceiveTimeout.
    bool setSendTimeout(std::chrono::milliseconds timeout) {
        return timeout >= std::chrono::milliseconds(0) &&
               keep(&LayerLimits::sendTimeout, timeout, &Socket::setSendTimeout);
    }
    /// Ends every receive of the layer by the deadline; time_point::max() clears it. Kept by the
    /// layer, and set on the socket too once it is connected.
    bool setReceiveDeadline(std::chrono::steady_clock::time_point deadline) {
        return keep(&LayerLimits::receiveDeadline, deadline, &Socket::setReceiveDeadline);
    }
    /// Ends every send of the layer by the deadline, as setReceiveDeadline.
    bool setSendDeadline(std::chrono::steady_clock::time_point deadline) {
        return keep(&LayerLimits::sendDeadline, deadline, &Socket::setSendDeadline);
    }

    /// The socket's handle (invalidSocket when none is held).
    SocketHandle getHandle() const {
        const Socket* socket = layer().transport();
        return socket != nullptr ? socket->getHandle() : invalidSocket;
    }
    /// The socket's local TCP port; TcpPort{0} when none is held.
    TcpPort localPort() const {
        const Socket* socket = layer().transport();
        return socket != nullptr ? socket->localPort() : TcpPort{0};
    }

  private:
    Layer& layer() { return static_cast<Layer&>(*this); }
    const Layer& layer() const { return static_cast<const Layer&>(*this); }

    // Moves all `bytes` bytes at `at` by single steps; false at the first step that moves none.
    template <typename Byte, typename Step>
    static bool whole(std::size_t bytes, Byte* at, Step step) {
        for (std::size_t done = 0; done < bytes;) {
            const int moved = step(bytes - done, at + done);
            if (moved <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(moved);
        }
        return true;
    }

    // Keeps value as the layer's limit, and sets it on the socket when that is connected; before
    // then the setting waits for the connection.
    template <typename Value>
    bool keep(Value LayerLimits::*kept, Value value, bool (Socket::*set)(Value)) {
        LayerLimits* limits = layer().limits();
        Socket* socket = layer().transport();
        if (limits == nullptr || socket == nullptr) {
            return false;
        }
        limits->*kept = value;
        return !socket->validState() || (socket->*set)(value);
    }
};

}  // namespace Sockets
