// A peer server for the serving benchmark, on standalone asio's C++20 coroutines: it holds the
// conversation that Server holds (the string test's echoes, the buffer test's 20-byte echoes,
// "Done" and the close), one coroutine per connection on a pool of threads, without a console.
//
//   serving_asio_server [--port P] [--threads N] [--no-delay]     (defaults: 28195, 4, Nagle on)
//
// It stops on SIGINT or SIGTERM.
#include <asio.hpp>

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

constexpr char terminator = '\0';
constexpr std::size_t bufferLength = 20;
// The longest message Server takes, its terminator included.
constexpr std::size_t maxMessageLength = std::size_t{64} * 1024;

// One terminated string, read through buffer, which keeps what came after it; false once the
// connection has closed or failed, or the string is longer than Server takes.
awaitable<bool> readString(tcp::socket& socket, std::string& buffer, std::string& text) {
    std::error_code error;
    const std::size_t length =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, maxMessageLength),
                                        terminator, asio::redirect_error(use_awaitable, error));
    if (error) {
        co_return false;
    }
    text.assign(buffer, 0, length - 1);
    buffer.erase(0, length);
    co_return true;
}

// bufferLength bytes, read through buffer; false once the connection has closed or failed.
awaitable<bool> readBuffer(tcp::socket& socket, std::string& buffer, std::string& block) {
    if (buffer.size() < bufferLength) {
        std::error_code error;
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_at_least(bufferLength - buffer.size()),
                                  asio::redirect_error(use_awaitable, error));
        if (error) {
            co_return false;
        }
    }
    block.assign(buffer, 0, bufferLength);
    buffer.erase(0, bufferLength);
    co_return true;
}

awaitable<bool> write(tcp::socket& socket, std::string_view bytes) {
    std::error_code error;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(use_awaitable, error));
    co_return !error;
}

// The conversation of Server's ClientHandler, without its console.
awaitable<void> serve(tcp::socket socket, bool noDelay) {
    std::error_code ignored;
    if (noDelay) {
        socket.set_option(tcp::no_delay(true), ignored);
    }
    std::string buffer;
    std::string text;
    std::string reply;
    bool open = true;
    while (open && co_await readString(socket, buffer, text)) {
        if (text == "Done") {
            co_await write(socket, std::string_view("Done", 5));
            break;
        }
        if (text.empty()) {
            break;
        }
        if (text == "TEST_STRING_HANDLING") {
            std::string echo;
            while ((open = co_await readString(socket, buffer, echo)) && !echo.empty()) {
                reply.assign(echo).push_back(terminator);
                if (!(open = co_await write(socket, reply)) || echo == "TEST_END") {
                    break;
                }
            }
        } else if (text == "TEST_BUFFER_HANDLING") {
            std::string block;
            while ((open = co_await readBuffer(socket, buffer, block))) {
                if (!(open = co_await write(socket, block)) ||
                    block.find("TEST_END") != std::string::npos) {
                    break;
                }
            }
        }
    }
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

awaitable<void> listen(tcp::acceptor& acceptor, bool noDelay) {
    for (;;) {
        std::error_code error;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(use_awaitable, error));
        if (error == asio::error::operation_aborted) {
            co_return;
        }
        if (!error) {
            asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), noDelay),
                           asio::detached);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 28195;
    int threads = 4;
    bool noDelay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--no-delay") {
            noDelay = true;
        } else if (argument == "--port" && i + 1 < argc) {
            port = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (argument == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: serving_asio_server [--port P] [--threads N] [--no-delay]\n";
            return 2;
        }
    }
    if (threads < 1) {
        std::cerr << "serving_asio_server: --threads takes 1 or more\n";
        return 2;
    }
    asio::io_context context(threads);
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(tcp::v6(), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::v6_only(false));
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(context, listen(acceptor, noDelay), asio::detached);

    asio::signal_set stop(context, SIGINT, SIGTERM);
    stop.async_wait([&](const std::error_code&, int) { context.stop(); });

    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) {
        pool.emplace_back([&context] { context.run(); });
    }
    context.run();
    for (std::thread& thread : pool) {
        thread.join();
    }
    return 0;
}
