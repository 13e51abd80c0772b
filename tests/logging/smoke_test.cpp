/*
 * Checks that stopping a logger puts the message queued before it and stop's own argument into the
 * stream, in that order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "logging/logger.h"

TEST(LoggerSmoke, StopDrainsIntoStream) {
    std::ostringstream out;
    {
        Logger logger;
        logger.attach(&out);
        logger.start();
        logger.write("\n  a");
        logger.stop("\n  b");
    }
    EXPECT_EQ(out.str(), "\n  a\n  b");
}
