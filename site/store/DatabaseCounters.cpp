/*
 * A function-local static: one set per process, made at the first call.
 */
#include "store/DatabaseCounters.h"

DatabaseCounters& DatabaseCounters::process()
{
    static DatabaseCounters counters;
    return counters;
}
