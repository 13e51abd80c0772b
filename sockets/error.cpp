#include "sockets/error.h"

#include "sockets/basics.h"

namespace Sockets {

namespace {

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "sockets"; }

    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::notResolved:
                return "Host name or service not resolved";
            case Errc::timedOut:
                return "Timed out";
            case Errc::pathTooLong:
                return "Socket path too long";
            case Errc::abstractUnsupported:
                return "Abstract socket names not supported";
            case Errc::pathInUse:
                return "Socket path in use by a live server";
            case Errc::notASocket:
                return "Path is not a socket";
            case Errc::refused:
                return "Peer refused";
            case Errc::handshakeFailed:
                return "TLS handshake failed";
            case Errc::peerNotVerified:
                return "Peer not verified";
            case Errc::closed:
                return "Connection closed";
            case Errc::truncated:
                return "Connection closed without its orderly end";
            case Errc::tooLong:
                return "String longer than its bound";
        }
        return "Unknown sockets error " + std::to_string(value);
    }
};

}  // namespace

const std::error_category& socketsCategory() noexcept {
    static const Category category;
    return category;
}

std::error_code make_error_code(Errc error) noexcept {
    return {static_cast<int>(error), socketsCategory()};
}

std::error_code errorCodeOf(int error) noexcept {
    if (error == 0) {
        return {};
    }
    if (error == notResolvedError) {
        return make_error_code(Errc::notResolved);
    }
    return {error, std::system_category()};
}

}  // namespace Sockets
