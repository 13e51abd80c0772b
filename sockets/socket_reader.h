#pragma once

/// @file
/// A buffered reader of string and buffer messages.

#include "logging/requires_cxx20.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/connection.h"
#include "sockets/socket.h"

namespace Sockets {

/// A set of terminator bytes: a string message ends at the first byte that is one of them, such
/// as a line end or a zero byte, Terminators{'\n', '\0'}. An empty set ends no message.
class Terminators {
  public:
    /// The bytes given, in any order; one given twice counts once.
    Terminators(std::initializer_list<char> bytes);
    /// The bytes of text: Terminators(std::string_view("\r\n\0", 3)) holds three.
    explicit Terminators(std::string_view bytes);

    /// Whether byte is one of the set.
    bool contains(char byte) const { return members[static_cast<unsigned char>(byte)]; }
    /// How many different bytes the set holds.
    std::size_t size() const { return count; }
    /// The first byte given, for a set of one.
    char first() const { return firstByte; }

  private:
    void add(char byte);

    std::array<bool, 256> members{};
    std::size_t count = 0;
    char firstByte = 0;
};

/// Receives strings and buffers from a connected Socket, or any Connection (a TLS connection) or
/// other ReadableConnection, through a buffer of its own: it receives in large blocks and hands out
/// messages from what it holds, so that a stream of small messages costs a fraction of a receive
/// call each. Its results read as the Socket's: the same strings and buffers, and a getLastResult()
/// of its own with the Socket's meanings.
///
/// The bytes it has received beyond the messages it handed out belong to the reader. A program that
/// also receives on the socket directly (recvString, recvBuffer, recvSome) gets the bytes that
/// follow them, and the held ones are lost to it: read a connection through its reader alone, or
/// take the held bytes out with takeHeld() before receiving on the socket again.
///
/// When the stream ends or fails in the middle of a message, the reader hands out what it holds of
/// that message, as Socket::recvString and Socket::recvBuffer do, and holds nothing afterwards.
/// A connection that tells a truncated stream apart (a TLS connection cut without its
/// close-notify, getLastResult() == truncated) is the exception: recvString hands out nothing of
/// the cut message, and getLastResult() reads truncated.
///
/// The connection must outlive the reader and stay where it is (not moved from) while the reader is
/// in use. One thread at a time uses a reader, as with its socket.
class SocketReader {
  public:
    /// The most bytes one receive asks for, unless the reader is made with another block size.
    static constexpr std::size_t defaultBlockSize = std::size_t{64} * 1024;
    /// getLastResult() after a receive that met a truncated stream (see above); the value of
    /// TlsSocket::truncated.
    static constexpr int truncated = -4;

    /// blockSize: the size of the reader's buffer, the most bytes one receive into it asks for
    /// (at least 1).
    template <ReadableConnection C>
    explicit SocketReader(C& connection, std::size_t blockSize = defaultBlockSize)
        : SocketReader(&connection, &receiveFrom<C>, blockSize) {}
    SocketReader(const SocketReader&) = delete;
    SocketReader& operator=(const SocketReader&) = delete;

    /// One string message, without its terminator; a message that ends early (the peer closed or
    /// the receive failed) is returned as far as it arrived. getLastResult() then reads 1 when
    /// the terminator arrived, 0 after an orderly close, socketError after an error.
    std::string recvString(char terminator);
    /// As above, except that a message whose content exceeds maxLength bytes returns the empty
    /// string after consuming exactly maxLength + 1 bytes of it, and getLastResult() reads
    /// Socket::tooLong. The framing is then lost: the caller closes the connection.
    std::string recvString(char terminator, std::size_t maxLength);
    /// One string message ending at the first byte of terminators, without it; otherwise as
    /// recvString(char). lastTerminator() tells which byte ended it.
    std::string recvString(const Terminators& terminators);
    /// As above, with the bound of recvString(char, maxLength).
    std::string recvString(const Terminators& terminators, std::size_t maxLength);
    /// Exactly `bytes` bytes into buffer; false when the stream ends or fails first, with the bytes
    /// that did arrive at the start of buffer and the rest of it unchanged. getLastResult() then
    /// reads 1 when all bytes arrived, 0 after an orderly close, socketError after an error.
    bool recvBuffer(std::size_t bytes, char* buffer);

    /// How many bytes the reader has received and not handed out yet.
    std::size_t bytesHeld() const { return end - begin; }
    /// The bytes held, in stream order; the reader holds none afterwards.
    std::string takeHeld();

    /// The outcome of the last receive operation, as above; 0 before the first one.
    int getLastResult() const { return lastResult; }
    /// The terminator byte that ended the last string message; none when the last receive was a
    /// string that ended otherwise (getLastResult() not 1) or a buffer.
    std::optional<char> lastTerminator() const { return ended; }

  private:
    /// One receive from the connection at source.
    using Receive = int (*)(void* source, std::size_t bytes, char* buffer);

    SocketReader(void* connection, Receive receiveSome, std::size_t blockSize);
    template <typename C>
    static int receiveFrom(void* connection, std::size_t bytes, char* buffer) {
        C& from = *static_cast<C*>(connection);
        const int received = from.recvSome(bytes, buffer);
        if constexpr (requires { C::truncated; }) {
            if (received < 0 && from.getLastResult() == C::truncated) {
                return truncated;
            }
        }
        return received;
    }
    void consume(std::size_t count);
    /// recvString for a search that returns the first terminator among n bytes, or null.
    template <typename Find>
    std::string receiveUntil(Find find, std::size_t maxLength);

    void* source = nullptr;
    Receive receive = nullptr;
    std::size_t capacity = 0;
    std::vector<char> block;
    /// The held bytes are block[begin, end).
    std::size_t begin = 0;
    std::size_t end = 0;
    int lastResult = 0;
    std::optional<char> ended;
};

}  // namespace Sockets
