#include "staff/LoginThrottle.h"

#include <gtest/gtest.h>

TEST(LoginThrottle, PerLoginAndPerAddressWithinTheWindow)
{
    LoginThrottle throttle({1000, 3, 5});
    // Three failures for one login: the fourth attempt is refused, from any address.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(throttle.blocked("zhang", "10.0.0.1", i));
        throttle.failed("zhang", "10.0.0.1", i);
    }
    EXPECT_TRUE(throttle.blocked("zhang", "10.0.0.1", 10));
    EXPECT_TRUE(throttle.blocked("zhang", "10.0.0.2", 10));
    EXPECT_FALSE(throttle.blocked("li", "10.0.0.2", 10));
    // After the window it may try again.
    EXPECT_FALSE(throttle.blocked("zhang", "10.0.0.2", 1000));

    // One address trying many names is stopped by its own count.
    LoginThrottle spray({1000, 3, 5});
    for (int i = 0; i < 5; ++i)
        spray.failed("name" + std::to_string(i), "10.9.9.9", 0);
    EXPECT_TRUE(spray.blocked("another", "10.9.9.9", 1));
    EXPECT_FALSE(spray.blocked("another", "10.9.9.8", 1));
}

TEST(LoginThrottle, SuccessClearsTheLoginsCount)
{
    LoginThrottle throttle({1000, 2, 100});
    throttle.failed("zhang", "a", 0);
    throttle.succeeded("zhang");
    throttle.failed("zhang", "a", 1);
    EXPECT_FALSE(throttle.blocked("zhang", "a", 2));
}
