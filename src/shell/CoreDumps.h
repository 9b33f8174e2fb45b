#pragma once

// The terminal holds the staff member's password in memory (the password field, the login
// request, the driver while on duty): no core dump and no debugger of the same user may read it.
// Turns dumps off for this process: not dumpable, core size 0. False when the system refused.
bool DisableCoreDumps();
