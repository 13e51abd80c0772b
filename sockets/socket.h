#pragma once

#include <cstddef>
#include <string>

#include "sockets/platform/platform.h"

namespace Sockets {

using Platform::SOCKET;

enum IpVer { IP4 = 0, IP6 = 1 };

// Owns one stream-socket handle and the address settings it is made from. Moved, never copied;
// destruction shuts the socket down and closes it. Nothing here throws.
class Socket {
  public:
    explicit Socket(IpVer ipver);
    explicit Socket(SOCKET s);
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket();

    bool validState() const { return handle != Platform::INVALID_SOCKET; }
    bool shutDown();
    bool shutDownSend();
    bool shutDownRecv();
    void close();
    SOCKET getHandle() const { return handle; }
    IpVer& ipVer() { return ipVersion; }

    // Data transfer. Strings travel as their bytes followed by one terminator byte; buffers as
    // exactly the agreed number of bytes.
    bool sendBuffer(size_t bytes, const char* data);
    bool recvBuffer(size_t bytes, char* buffer);
    int sendSome(size_t bytes, const char* data);
    int recvSome(size_t bytes, char* buffer);
    bool sendString(const std::string& str, char terminator);
    std::string recvString(char terminator);
    size_t bytesWaiting();
    bool waitForData(size_t timeout, size_t pollInterval);

  protected:
    // Resolves node and service with hints into addrList; on failure logs the resolver's code
    // and leaves addrList null. The result code is kept in lastResult.
    bool resolve(const char* node, const std::string& service);
    void releaseAddresses();

    SOCKET handle;
    Platform::addrinfo* addrList = nullptr;
    Platform::addrinfo* addrCursor = nullptr;
    Platform::addrinfo hints{};
    int lastResult;
    IpVer ipVersion;

  private:
    void takeHandle(Socket& other) noexcept;
};

}  // namespace Sockets
