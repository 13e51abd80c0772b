#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sockets/basics.h"
#include "sockets/platform/platform.h"

namespace Sockets {

enum IpVer { IP4 = 0, IP6 = 1 };

// Owns one stream-socket handle and the address settings it is made from. Moved, never copied;
// destruction shuts the socket down and closes it. Nothing here throws.
class Socket {
  public:
    // getLastResult() after a bounded recvString whose message was longer than its bound.
    static constexpr int tooLong = -2;

    explicit Socket(IpVer ipver);
    explicit Socket(SocketHandle s);
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket();

    bool validState() const { return handle != invalidSocket; }
    bool shutDown();
    bool shutDownSend();
    bool shutDownRecv();
    void close();
    SocketHandle getHandle() const { return handle; }
    // The local TCP port the socket is bound to, in host byte order; 0 when it is bound to none.
    std::uint16_t localPort() const { return Platform::localPort(handle); }
    // The result of the last platform call recorded here. After recvString: 1 when the
    // terminator arrived, 0 when the peer closed, socketError after an error, tooLong when the
    // message exceeded the bound.
    int getLastResult() const { return lastResult; }
    IpVer& ipVer() { return ipVersion; }

    // Data transfer. Strings travel as their bytes followed by one terminator byte; buffers as
    // exactly the agreed number of bytes.
    bool sendBuffer(size_t bytes, const char* data);
    bool recvBuffer(size_t bytes, char* buffer);
    int sendSome(size_t bytes, const char* data);
    int recvSome(size_t bytes, char* buffer);
    bool sendString(const std::string& str, char terminator);
    // Receives one string message and returns it without its terminator; a close or an error
    // ends it early (getLastResult tells which). Takes nothing from the stream beyond the
    // terminator.
    std::string recvString(char terminator);
    // The same, except that a message longer than maxLength bytes returns the empty string with
    // getLastResult() == tooLong, after taking exactly maxLength + 1 of its bytes from the
    // stream. The framing is then lost: the caller closes the connection.
    std::string recvString(char terminator, size_t maxLength);
    size_t bytesWaiting();
    bool waitForData(size_t timeout, size_t pollInterval);

    // Options, each off until asked for, and the peer's address. A setter that the system
    // refuses returns false and logs one line that ends in the system's error number.
    //
    // setNoDelay(true) sends small writes at once instead of holding them back until earlier
    // data is acknowledged.
    bool setNoDelay(bool on);
    // How long a receive or a send may block; 0 for no limit. A negative duration is refused
    // (false, and the setting stays as it was); one beyond the system's range is clamped to its
    // longest (about 24 days on Windows). A receive or send that runs out of time fails as on
    // any error: recvString returns what it had, with getLastResult() socketError; recvBuffer
    // and sendBuffer return false, recvSome and sendSome socketError. isTimeout(lastError()) is
    // then true on the thread that made the call.
    // On POSIX the connection stays intact: the call may be made again, and a timed-out send
    // has sent exactly what its counts said. Windows leaves a socket whose receive or send timed
    // out in an undefined state: bytes may have been lost, and a send that reports failure may
    // have sent part of its data. There the only safe step after a time-out is to close.
    bool setReceiveTimeout(std::chrono::milliseconds timeout);
    bool setSendTimeout(std::chrono::milliseconds timeout);
    // The connected peer as "127.0.0.1:54321" or "[::1]:54321"; empty when the socket holds no
    // connection. An IPv4 peer of a dual-stack IPv6 socket shows as the system gives it,
    // "[::ffff:127.0.0.1]:54321". A query: it logs nothing.
    std::string peerAddress() const;

  protected:
    // Resolves node and service with hints into addrList; on failure logs the resolver's code
    // and leaves addrList null. The result code is kept in lastResult.
    bool resolve(const char* node, const std::string& service);
    void releaseAddresses();

    SocketHandle handle;
    Platform::AddressInfo* addrList = nullptr;
    Platform::AddressInfo* addrCursor = nullptr;
    Platform::AddressInfo hints{};
    int lastResult;
    IpVer ipVersion;

  private:
    void takeHandle(Socket& other) noexcept;
};

}  // namespace Sockets
