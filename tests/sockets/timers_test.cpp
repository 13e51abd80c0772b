// The loop's timers: they expire in the order of their times (ties in the order armed), moved and
// cancelled ones as moved and cancelled, checked against a plain model over many random steps;
// what a handler arms while timers expire; and the wait a poller is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "sockets/event/timers.h"

namespace {

using Sockets::Async::Timers;
using namespace std::chrono_literals;

const Timers::TimePoint start = Timers::Clock::now();

// Every timer that expires at now, as (id, token), in order.
std::vector<std::pair<Timers::Id, std::uint64_t>> expireAt(Timers& timers, Timers::TimePoint now) {
    std::vector<std::pair<Timers::Id, std::uint64_t>> expired;
    const std::size_t count = timers.expire(
        now, [&](Timers::Id id, std::uint64_t token) { expired.emplace_back(id, token); });
    EXPECT_EQ(count, expired.size());
    return expired;
}

TEST(Timers, ExpireInOrderOfTimeThenOfArming) {
    Timers timers;
    const Timers::Id late = timers.add(30);
    const Timers::Id tieFirst = timers.add(10);
    const Timers::Id early = timers.add(5);
    const Timers::Id tieSecond = timers.add(11);
    timers.arm(late, start + 30ms);
    timers.arm(tieFirst, start + 10ms);
    timers.arm(early, start + 5ms);
    timers.arm(tieSecond, start + 10ms);
    EXPECT_EQ(timers.next(), start + 5ms);
    EXPECT_TRUE(expireAt(timers, start + 4ms).empty());

    using Expired = std::vector<std::pair<Timers::Id, std::uint64_t>>;
    EXPECT_EQ(expireAt(timers, start + 10ms),
              (Expired{{early, 5}, {tieFirst, 10}, {tieSecond, 11}}));
    EXPECT_FALSE(timers.armed(early));
    EXPECT_TRUE(timers.armed(late));
    EXPECT_EQ(expireAt(timers, start + 1h), (Expired{{late, 30}}));
    EXPECT_EQ(timers.armedCount(), 0u);
    EXPECT_EQ(timers.next(), std::nullopt);
}

TEST(Timers, MovedAndCancelledTimersExpireAsTheyStandNow) {
    Timers timers;
    const Timers::Id moved = timers.add(1);
    const Timers::Id cancelled = timers.add(2);
    const Timers::Id removed = timers.add(3);
    const Timers::Id kept = timers.add(4);
    timers.arm(moved, start + 1ms);
    timers.arm(cancelled, start + 2ms);
    timers.arm(removed, start + 3ms);
    timers.arm(kept, start + 4ms);
    timers.arm(moved, start + 50ms);
    timers.cancel(cancelled);
    timers.cancel(cancelled);
    timers.remove(removed);
    EXPECT_EQ(timers.due(moved), start + 50ms);
    EXPECT_EQ(timers.due(cancelled), std::nullopt);

    using Expired = std::vector<std::pair<Timers::Id, std::uint64_t>>;
    EXPECT_EQ(expireAt(timers, start + 10ms), (Expired{{kept, 4}}));
    // A cancelled timer is armed again as any other; a removed one's slot goes to the next add.
    timers.arm(cancelled, start + 20ms);
    const Timers::Id reused = timers.add(5);
    EXPECT_EQ(reused, removed);
    EXPECT_FALSE(timers.armed(reused));
    timers.arm(reused, start + 30ms);
    EXPECT_EQ(expireAt(timers, start + 1h), (Expired{{cancelled, 2}, {reused, 5}, {moved, 1}}));
}

// A handler that re-arms its own timer in the past, or arms another already due, does not make
// the same call expire it again: the loop gets to wait between.
TEST(Timers, WhatAHandlerArmsExpiresInTheNextCall) {
    Timers timers;
    const Timers::Id repeating = timers.add(1);
    const Timers::Id other = timers.add(2);
    timers.arm(repeating, start);
    int calls = 0;
    const auto handler = [&](Timers::Id id, std::uint64_t) {
        ++calls;
        timers.arm(id, start);
        timers.arm(other, start - 1ms);
    };
    EXPECT_EQ(timers.expire(start + 1ms, handler), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(timers.millisecondsUntilNext(start + 1ms), 0);
    // The other timer is due earlier, so it goes first.
    std::vector<Timers::Id> order;
    timers.expire(start + 1ms, [&](Timers::Id id, std::uint64_t) { order.push_back(id); });
    EXPECT_EQ(order, (std::vector<Timers::Id>{other, repeating}));
}

TEST(Timers, WaitUntilTheNextIsRoundedUp) {
    Timers timers;
    EXPECT_EQ(timers.millisecondsUntilNext(start), -1);
    const Timers::Id id = timers.add(0);
    const struct {
        std::chrono::nanoseconds ahead;
        std::int64_t wait;
    } cases[] = {{0ns, 0}, {-5ms, 0}, {1ns, 1}, {1ms, 1}, {1500us, 2}, {2s, 2000}};
    for (const auto& c : cases) {
        timers.arm(id, start + c.ahead);
        EXPECT_EQ(timers.millisecondsUntilNext(start), c.wait) << c.ahead.count() << " ns ahead";
    }
}

// Many timers armed, moved, cancelled, removed and expired at random, against a map of what each
// should be: every expiry in order, none lost, none late.
TEST(Timers, KeepTheOrderOfAPlainModelOverManyChanges) {
    Timers timers;
    std::mt19937 random(20261231);
    // The model: each live timer's id, its token, and its due time and arming when armed.
    struct Model {
        std::uint64_t token;
        bool armed = false;
        std::int64_t due = 0;
        std::uint64_t sequence = 0;
    };
    std::map<Timers::Id, Model> model;
    std::uint64_t armings = 0;
    std::uint64_t tokens = 0;
    std::int64_t now = 0;
    for (int step = 0; step < 5000; ++step) {
        const auto action = random() % 10;
        if (model.empty() || action < 2) {
            const Timers::Id id = timers.add(tokens);
            ASSERT_EQ(model.count(id), 0u);
            model[id] = Model{tokens++};
            continue;
        }
        auto entry = model.begin();
        std::advance(entry, static_cast<long>(random() % model.size()));
        const Timers::Id id = entry->first;
        if (action < 6) {
            const std::int64_t due = now + static_cast<std::int64_t>(random() % 100);
            timers.arm(id, start + std::chrono::milliseconds(due));
            entry->second.armed = true;
            entry->second.due = due;
            entry->second.sequence = armings++;
        } else if (action < 7) {
            timers.cancel(id);
            entry->second.armed = false;
        } else if (action < 8) {
            timers.remove(id);
            model.erase(entry);
        } else {
            now += static_cast<std::int64_t>(random() % 20);
            // The model's expiries: those due by now, by time then by arming.
            std::vector<std::pair<std::pair<std::int64_t, std::uint64_t>, Timers::Id>> due;
            for (auto& [modelId, timer] : model) {
                if (timer.armed && timer.due <= now) {
                    due.push_back({{timer.due, timer.sequence}, modelId});
                    timer.armed = false;
                }
            }
            std::sort(due.begin(), due.end());
            std::vector<std::pair<Timers::Id, std::uint64_t>> wanted;
            for (const auto& d : due) {
                wanted.emplace_back(d.second, model[d.second].token);
            }
            ASSERT_EQ(expireAt(timers, start + std::chrono::milliseconds(now)), wanted)
                << "step " << step;
        }
        std::size_t armedInModel = 0;
        for (const auto& [modelId, timer] : model) {
            armedInModel += timer.armed ? 1 : 0;
            ASSERT_EQ(timers.armed(modelId), timer.armed) << "step " << step;
        }
        ASSERT_EQ(timers.armedCount(), armedInModel) << "step " << step;
    }
}

}  // namespace
