/*
 * Removes the two file-permission override capabilities from the calling thread's effective set
 * with raw capget and capset, and puts them back on destruction.
 */
#include "HonourFilePermissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Capabilities
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};

    bool get() { return syscall(SYS_capget, &header, data) == 0; }
    bool set() { return syscall(SYS_capset, &header, data) == 0; }
};

// Both capabilities are numbered below 32, so they sit in the first data word and only data[0]
// needs clearing.
constexpr uint32_t kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

} // namespace

HonourFilePermissions::HonourFilePermissions()
{
    Capabilities caps;
    if (!caps.get())
        return;
    m_effective[0] = caps.data[0].effective;
    m_effective[1] = caps.data[1].effective;
    caps.data[0].effective &= ~kOverrides;
    // The destructor restores the saved sets only when this capset succeeded.
    m_active = caps.set();
}

HonourFilePermissions::~HonourFilePermissions()
{
    Capabilities caps;
    if (!m_active || !caps.get())
        return;
    caps.data[0].effective = m_effective[0];
    caps.data[1].effective = m_effective[1];
    caps.set();
}
