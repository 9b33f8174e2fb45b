#pragma once

#include <cstdint>

// While it lives, file permission bits hold for the calling thread also when the tests run as
// root (as CI does): the capabilities that override them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH)
// leave the thread's effective set, and come back when it ends. A test of a read-only folder or
// an unreadable file then runs for root as for anyone else, instead of being skipped.
class HonourFilePermissions
{
public:
    HonourFilePermissions();
    ~HonourFilePermissions();
    HonourFilePermissions(const HonourFilePermissions&) = delete;
    HonourFilePermissions& operator=(const HonourFilePermissions&) = delete;

    // False when the capabilities could not be dropped (the test should fail, not pass wrongly).
    bool active() const { return m_active; }

private:
    uint32_t m_effective[2] = {};
    bool m_active = false;
};
