#!/usr/bin/python3
"""What the manager's live board transfers on its first load, against vantrel-site.

A site with --devices registered devices (500 by default, as a large branch), a staff member on
duty on --on-duty of them, and an admin account. One login, then what a browser fetches for
/admin/: the page, every stylesheet and script it names, the account's details, and the board's
first WebSocket message (the whole board). Target: at most 200 KB in all (Chart.js, which only the
reports load, is not among them).

    bench/board_load.py --site BUILD/bin/vantrel-site [--devices N] [--on-duty N] [--json FILE]
"""

import argparse
import json
import os
import re
import shutil
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import harness  # noqa: E402
import targets  # noqa: E402
import manager  # noqa: E402
from deviceclient import on_duty  # noqa: E402

TARGET_BYTES = targets.BOARD_FIRST_LOAD_BYTES
ADMIN = "bench"
ADMIN_PASSWORD = "Bench-Board-77"


def add_devices(site, count):
    # One transaction for all of them: a command per device would take minutes.
    connection = sqlite3.connect(os.path.join(site.data, "site.db"), timeout=30)
    with connection:
        connection.executemany("INSERT OR IGNORE INTO devices (dev, name, branch, added_at) VALUES (?, ?, '', 0)",
                               [(dev, "柜台 %03d 号评价器" % dev) for dev in range(1, count + 1)])
    connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--devices", type=int, default=500)
    parser.add_argument("--on-duty", type=int, default=50)
    parser.add_argument("--json")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="vantrel-board-bench-")
    try:
        site = harness.Site(args.site, workdir, record=False)
        try:
            add_devices(site, args.devices)
            done = site.command("admin", "add", ADMIN, stdin=ADMIN_PASSWORD + "\n")
            assert done.returncode == 0, done.stderr
            for dev in range(1, args.on_duty + 1):
                device = on_duty(site.port, dev, harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
                # Half of them waiting for a rating, half paused: the longest rows.
                device.call("Appraise", {"waitAppTimeOut": 0} if dev % 2 else None)
                if dev % 2 == 0:
                    device.call("Pause")

            session = manager.ManagerSession(site.port, ADMIN, ADMIN_PASSWORD)
            sizes = {}
            page = session.get("/admin/")
            assert page.status == 200, page.status
            sizes["/admin/"] = len(page.body.encode())
            for asset in re.findall(r'(?:src|href)="(/admin/[^"]+)"', page.body):
                reply = session.get(asset)
                assert reply.status == 200, (asset, reply.status)
                sizes[asset] = len(reply.body.encode())
            me = session.get("/admin/api/me")
            sizes["/admin/api/me"] = len(me.body.encode())
            board = manager.Board(site.port, cookie=session.cookie)
            board.ws.settimeout(10)
            first = board.ws.recv()
            board.close()
            sizes["first board message"] = len(first.encode() if isinstance(first, str) else first)
            rows = len(json.loads(first).get("devices", []))
        finally:
            site.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    total = sum(sizes.values())
    for name, size in sizes.items():
        print("  %-28s %8.1f KB" % (name, size / 1024))
    ok = total <= TARGET_BYTES
    print("board's first load, %d devices (%d rows, %d on duty): %.1f KB (target <= %d KB, without Chart.js) %s" %
          (args.devices, rows, args.on_duty, total / 1024, TARGET_BYTES // 1024, "ok" if ok else "MISSED"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"board_first_load_bytes": total, "parts": sizes, "devices": args.devices}, f, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
