#pragma once

/// @file
/// Messages stored back to back, as the logger's queue holds them.

#include "logging/requires_cxx20.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// A first-in, first-out run of messages stored back to back: their bytes in one string and their
/// lengths in order. Once its storage has grown, adding or taking a message allocates nothing, so
/// the thread that frees a message's storage is never another thread's allocator.
class MessageBatch {
  public:
    /// True when no message is held.
    bool empty() const { return head == lengths.size(); }
    /// How many messages are held.
    std::size_t size() const { return lengths.size() - head; }

    /// The bytes of storage the batch holds, in use or kept for reuse.
    std::size_t storage() const {
        return bytes.capacity() + lengths.capacity() * sizeof(std::size_t);
    }

    /// Appends a copy of message; if that fails for lack of memory, the batch is unchanged.
    void pushBack(std::string_view message) {
        lengths.push_back(message.size());
        try {
            bytes.append(message);
        } catch (...) {
            lengths.pop_back();
            throw;
        }
    }

    /// Appends copies of other's messages, oldest first.
    void append(const MessageBatch& other) {
        lengths.insert(lengths.end(),
                       other.lengths.begin() + static_cast<std::ptrdiff_t>(other.head),
                       other.lengths.end());
        bytes.append(other.bytes, other.headOffset);
    }

    /// Puts copies of other's messages in front of this batch's, oldest first.
    void prepend(const MessageBatch& other) {
        compact();
        lengths.insert(lengths.begin(),
                       other.lengths.begin() + static_cast<std::ptrdiff_t>(other.head),
                       other.lengths.end());
        bytes.insert(0, other.bytes, other.headOffset);
    }

    /// Removes the oldest message and returns a copy of it. The batch must not be empty.
    std::string popFront() {
        std::string message(bytes, headOffset, lengths[head]);
        dropFront(1);
        return message;
    }

    /// Removes the count oldest messages (all of them if there are fewer).
    void dropFront(std::size_t count) {
        for (; count > 0 && head < lengths.size(); --count) {
            headOffset += lengths[head++];
        }
        // Taken messages are reclaimed once they are at least half of what is held, so a batch
        // that is never emptied does not grow without bound.
        if (head == lengths.size() || 2 * head >= lengths.size()) {
            compact();
        }
    }

    /// Calls visit(std::string_view) with each message, oldest first, for as long as it returns
    /// true; returns how many messages it was called with.
    template <typename Visit>
    std::size_t visit(Visit&& visitor) const {
        std::size_t offset = headOffset;
        for (std::size_t i = head; i < lengths.size(); ++i) {
            const std::string_view message(bytes.data() + offset, lengths[i]);
            offset += lengths[i];
            if (!visitor(message)) {
                return i - head + 1;
            }
        }
        return lengths.size() - head;
    }

    /// Empties the batch. Storage of up to keptCapacity bytes in all is kept for reuse; a larger
    /// store, left by a burst, is given back.
    void clear() {
        if (storage() > keptCapacity) {
            std::string().swap(bytes);
            std::vector<std::size_t>().swap(lengths);
        }
        bytes.clear();
        lengths.clear();
        head = 0;
        headOffset = 0;
    }

    /// Exchanges the messages and storage of the two batches.
    void swap(MessageBatch& other) noexcept {
        bytes.swap(other.bytes);
        lengths.swap(other.lengths);
        std::swap(head, other.head);
        std::swap(headOffset, other.headOffset);
    }

    /// The most storage, in bytes, that clear keeps for reuse.
    static constexpr std::size_t keptCapacity = std::size_t{1} << 20;

  private:
    /// Erases the taken messages, so that the held ones start at the beginning.
    void compact() {
        if (head == lengths.size()) {
            clear();
            return;
        }
        lengths.erase(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(head));
        bytes.erase(0, headOffset);
        head = 0;
        headOffset = 0;
    }

    std::string bytes;
    std::vector<std::size_t> lengths;
    /// The oldest message still held: its index in lengths and its offset in bytes.
    std::size_t head = 0;
    std::size_t headOffset = 0;
};
