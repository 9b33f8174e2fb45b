#include "staff/LoginThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Step
{
    const char* login;
    const char* address;
    int64_t at;
    bool succeeds; // the password was right
    bool admitted;
    int64_t waitMs; // refused: until when
};

} // namespace

TEST(LoginThrottle, DelaysGrowForTheGuesserAloneAndAQuietWindowForgets)
{
    LoginThrottle throttle({60'000, 3, 1000});
    const std::vector<Step> steps = {
        // Three failures go unhindered; the fourth holds the next attempt back 1 s.
        {"zhang", "10.0.0.1", 0, false, true, 0},
        {"zhang", "10.0.0.1", 1, false, true, 0},
        {"zhang", "10.0.0.1", 2, false, true, 0},
        {"zhang", "10.0.0.1", 3, false, true, 0},
        {"zhang", "10.0.0.1", 500, true, false, 503},
        // The member at another counter, and a colleague behind the guesser's address, log on.
        {"zhang", "10.0.0.2", 500, true, true, 0},
        {"li", "10.0.0.1", 500, true, true, 0},
        // Each failure after the delay doubles it: 2 s, then 4 s.
        {"zhang", "10.0.0.1", 1003, false, true, 0},
        {"zhang", "10.0.0.1", 3002, false, false, 1},
        {"zhang", "10.0.0.1", 3003, false, true, 0},
        {"zhang", "10.0.0.1", 7002, false, false, 1},
        // Up to the window at most: it never becomes a lock-out.
        {"zhang", "10.0.0.1", 7003, false, true, 0},
        {"zhang", "10.0.0.1", 15'003, false, true, 0},
        {"zhang", "10.0.0.1", 31'003, false, true, 0},
        {"zhang", "10.0.0.1", 63'003, false, true, 0},
        {"zhang", "10.0.0.1", 123'002, false, false, 1},
        // A whole quiet window after the last delay: the count starts over.
        {"zhang", "10.0.0.1", 183'003, false, true, 0},
        {"zhang", "10.0.0.1", 183'004, false, true, 0},
        {"zhang", "10.0.0.1", 183'005, false, true, 0},
        // The right password clears the count of its address.
        {"zhang", "10.0.0.1", 183'006, true, true, 0},
        {"zhang", "10.0.0.1", 183'007, false, true, 0},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const LoginThrottle::Attempt attempt = throttle.admit(s.login, s.address, s.at);
        EXPECT_EQ(attempt.admitted, s.admitted) << "step " << i;
        EXPECT_EQ(attempt.waitMs, s.waitMs) << "step " << i;
        if (attempt.admitted && s.succeeds)
            throttle.succeeded(s.login, s.address);
    }
}

TEST(LoginThrottle, AttemptsAtOnceCountBeforeTheyFail)
{
    // Many attempts in flight at once (the hashing takes its time) are each counted as they are
    // admitted: no more than the free ones pass before the first answer.
    LoginThrottle throttle({60'000, 5, 30'000});
    int admitted = 0;
    for (int i = 0; i < 100; ++i)
        admitted += throttle.admit("zhang", "10.0.0.1", 0).admitted;
    EXPECT_EQ(admitted, 6);
    EXPECT_EQ(throttle.delayAfter(5), 0);
    EXPECT_EQ(throttle.delayAfter(6), 30'000);
    EXPECT_EQ(throttle.delayAfter(7), 60'000);
    EXPECT_EQ(throttle.delayAfter(1000), 60'000);
}
