#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "sockets/event/task.h"
#include "sockets/sockets.h"

// A handler that serves each connection with a copy of another and, when the last connection
// being served ends, gives the memory that the connection threads freed back to the system.
// Without it the allocator keeps each thread's freed memory in that thread's pool, and after a
// burst of connections the process stays at its peak. Copies share one count.
template <typename Handler>
class ReturningMemory {
  public:
    explicit ReturningMemory(Handler inner) : handler(std::move(inner)) {}

    // A connection of any kind the inner handler serves (a Socket, a TLS connection), moved in.
    template <typename Connection>
    requires(!std::is_lvalue_reference_v<Connection>) void operator()(Connection&& socket) {
        const Serving serving(*count);
        handler(std::forward<Connection>(socket));
    }

    // The inner handler's conversation over a connection of an event loop, awaited there, held
    // by a copy of the handler that lives in the task's frame for as long as it runs (one frame
    // for the copy and the count, not one for each).
    template <typename Connection>
    static Sockets::Async::Task<void> converse(ReturningMemory copy, Connection& connection) {
        const Serving serving(*copy.count);
        co_await copy.handler.converse(connection);
    }

  private:
    class Serving {
      public:
        explicit Serving(std::atomic<std::size_t>& shared) : count(shared) { ++count; }
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;
        ~Serving() {
            if (--count == 0) {
                Sockets::releaseFreeMemory();
            }
        }

      private:
        std::atomic<std::size_t>& count;
    };

    Handler handler;
    std::shared_ptr<std::atomic<std::size_t>> count = std::make_shared<std::atomic<std::size_t>>(0);
};
