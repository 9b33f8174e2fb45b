"""The benchmarks' targets, each a bound on a figure measured against its floor in the same run on
the same machine. Every benchmark reads its bound here; scripts/bench hands bench_reports its own:

    python3 bench/targets.py NAME    # prints one target
"""

import sys

# Start to the login dialog mapped, against the fair floor: at most this many times.
STARTUP_RATIO = 1.3
# Peak RSS after a login (VmHWM) above the floor's: at most this many MiB.
PEAK_RSS_EXTRA_MIB = 12
# One login sequence against bare libcurl doing the same exchanges: at most this many times.
LOGIN_RATIO = 1.5
# A ClientLogin reply into a Staff record against the bare libxml2 parse (CPU time).
REPLY_RATIO = 1.3
# The driver's Welcome call and a hotkey's call at the server: p99 at most this many ms.
WELCOME_P99_MS = 5
HOTKEY_P99_MS = 5
# Device calls per second against nginx's fixed reply: at least this share.
DEVICE_CALLS_SHARE = 0.8
# The prompt at the page, p99 against its floor, 1,000 other pages connected.
PAGE_P99_RATIO = 1.5
# The same across two instances on PostgreSQL against one instance.
CENTRAL_P99_RATIO = 2.0
# A central site on a Patroni cluster (synchronous replication) from two instances: ratings per
# second, the prompt's p99 meanwhile, and the seconds until writes resume after the primary's SIGKILL.
FAILOVER_RATINGS_PER_S = 1000
FAILOVER_PROMPT_P99_MS = 50
FAILOVER_RESUME_S = 15
# The national load: the prompt at the page, Appraise sent to the rating screen arriving, p99 at
# most this many ms; the largest number of counters that holds it is the figure.
NATIONAL_PROMPT_P99_MS = 500
# The manager's board's first load, in bytes (Chart.js not counted).
BOARD_FIRST_LOAD_BYTES = 200 * 1024
# The report by department and month from the roll-ups against SQL over the raw rows.
REPORT_RATIO = 0.1


if __name__ == "__main__":
    print(globals()[sys.argv[1]])
