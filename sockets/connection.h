#pragma once

/// @file
/// What every connection of the library offers, whatever carries it: a plain socket or a TLS
/// connection over one. Code written against Sockets::Connection runs over any of them.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <string>
#include <system_error>

namespace Sockets {

/// A connection a SocketReader can read: one receive of up to `bytes` bytes by recvSome, with the
/// results of Socket::recvSome (the count, 0 at an orderly end, a negative result on failure).
template <typename C>
concept ReadableConnection = requires(C& connection, std::size_t bytes, char* buffer) {
    { connection.recvSome(bytes, buffer) } -> std::convertible_to<int>;
};

/// A connected stream of either kind, with the operations and results of Socket: strings and
/// buffers, single sends and receives, the shutdowns and the close, the outcome of the last
/// operation (getLastResult(), lastErrorCode()), the peer's address, and the time-outs,
/// deadlines, no-delay and keep-alive settings. Socket and TlsSocket meet it.
template <typename C>
concept Connection = ReadableConnection<C> &&
    requires(C& connection, const C& held, std::size_t bytes, const char* data, char* buffer,
             const std::string& text, char terminator, bool on, std::chrono::milliseconds limit,
             std::chrono::seconds seconds, int count, std::chrono::steady_clock::time_point when) {
    { connection.sendBuffer(bytes, data) } -> std::same_as<bool>;
    { connection.recvBuffer(bytes, buffer) } -> std::same_as<bool>;
    { connection.sendSome(bytes, data) } -> std::same_as<int>;
    { connection.recvSome(bytes, buffer) } -> std::same_as<int>;
    { connection.sendString(text, terminator) } -> std::same_as<bool>;
    { connection.recvString(terminator) } -> std::same_as<std::string>;
    { connection.recvString(terminator, bytes) } -> std::same_as<std::string>;
    { held.validState() } -> std::same_as<bool>;
    { connection.shutDown() } -> std::same_as<bool>;
    { connection.shutDownSend() } -> std::same_as<bool>;
    { connection.shutDownRecv() } -> std::same_as<bool>;
    connection.close();
    { held.getLastResult() } -> std::same_as<int>;
    { held.lastErrorCode() } -> std::same_as<std::error_code>;
    { held.peerAddress() } -> std::same_as<std::string>;
    { connection.setReceiveTimeout(limit) } -> std::same_as<bool>;
    { connection.setSendTimeout(limit) } -> std::same_as<bool>;
    { connection.setReceiveDeadline(when) } -> std::same_as<bool>;
    { connection.setSendDeadline(when) } -> std::same_as<bool>;
    { connection.setNoDelay(on) } -> std::same_as<bool>;
    { connection.setKeepAlive(on) } -> std::same_as<bool>;
    { connection.setKeepAlive(on, seconds, seconds, count) } -> std::same_as<bool>;
};

}  // namespace Sockets
