"""A history of ratings for the reports' tests: made through the real site's device protocol and
rating hook over two local days of the site's zone, and counted again from its raw rows."""

import csv
import io
import json
from collections import Counter, defaultdict
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

from deviceclient import on_duty

ZONE = "Asia/Shanghai"
# The demo staff of site/demo/staff.csv, by device.
STAFF = {7: ("demo", "demo123"), 8: ("wangfang", "wang123")}


def local_day(ms):
    return datetime.fromtimestamp(ms / 1000, timezone.utc).astimezone(ZoneInfo(ZONE)).date().isoformat()


def parse_csv(data):
    """Python's csv module over the bytes as a spreadsheet gets them: BOM first, UTF-8."""
    assert data.startswith(b"\xef\xbb\xbf"), data[:16]
    return list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))


def make_history(site, staff=STAFF):
    """On each of two days, every device: six ratings, a superseded prompt, a timed-out one with a
    late rating for it; then the site's clock moves a day on. The site's clock starts at 10:00 of
    the next local day, so that a day's prompts never straddle a midnight."""
    now = datetime.now(ZoneInfo(ZONE))
    start = (now + timedelta(days=1)).replace(hour=10, minute=0, second=0, microsecond=0)
    site.post("/test/clock", {"advance_ms": int((start - now).total_seconds() * 1000)})
    for day in range(2):
        # A day later the sessions of the day before are gone, as at a real counter.
        devices = {dev: on_duty(site.port, dev, *staff[dev]) for dev in staff}
        for dev, device in devices.items():
            for rating in (1, 2, 3, 4, 1, 2):
                reply = device.call("Appraise", {"waitAppTimeOut": 30})
                assert reply["code"] == 0, reply
                assert site.rate(dev, (rating + dev + day) % 4 + 1).get("ok")
            device.call("Appraise", {"waitAppTimeOut": 30})
            device.call("Appraise", {"waitAppTimeOut": 30})
            assert site.rate(dev, 4).get("ok")
            device.call("Appraise", {"waitAppTimeOut": 1})
            state = json.loads(site.post("/test/state", {}))["devices"]
            prompt = next(d["promptId"] for d in state if d["dev"] == dev)
            site.post("/test/clock", {"advance_ms": 60_000})
            late = json.loads(site.post("/test/rate", {"dev": dev, "rating": 4, "prompt": prompt,
                                                       "id": "late-%d-%d" % (day, dev)}))
            assert late.get("late"), late
        site.post("/test/clock", {"advance_ms": 24 * 3600_000})


def raw_rows(site):
    with site.database() as db:
        prompts = [dict(r) for r in db.execute("SELECT * FROM prompts")]
        ratings = [dict(r) for r in db.execute("SELECT * FROM ratings")]
    return prompts, ratings


def week_of(day):
    """The Monday of a local day's week."""
    d = date.fromisoformat(day)
    return (d - timedelta(days=d.weekday())).isoformat()


# A report's groupings and the key of a raw prompt row in each.
GROUP_KEYS = {
    "staff": lambda p: p["staff_login"],
    "department": lambda p: p["dept_code"],
    "branch": lambda p: p["branch"],
    "device": lambda p: str(p["dev"]),
    "day": lambda p: local_day(p["opened_at"]),
    "week": lambda p: week_of(local_day(p["opened_at"])),
    "month": lambda p: local_day(p["opened_at"])[:7],
}


def counts_by(site, key, keep=lambda p: True):
    """Counts per group (key(prompt) names it) of the raw prompts that keep(prompt) holds, from the
    raw rows, and the local days of all prompts."""
    prompts, ratings = raw_rows(site)
    late = Counter(r["prompt_id"] for r in ratings if r["late"])
    rows = defaultdict(Counter)
    for p in prompts:
        if not keep(p):
            continue
        c = rows[key(p)]
        c["invitations"] += 1
        if p["end_kind"] == "rated":
            c["level%d" % p["rating"]] += 1
        elif p["end_kind"]:
            c[p["end_kind"]] += 1
        c["late"] += late[p["id"]]
    return rows, sorted({local_day(p["opened_at"]) for p in prompts})


def expected_cells(c):
    """A report row's cells after its key and name, as the CSV and the page show them."""
    counted = sum(c["level%d" % i] for i in range(1, 5))
    return [str(c["invitations"]), str(c["level1"]), str(c["level2"]), str(c["level3"]), str(c["level4"]),
            str(c["timeout"]), str(c["superseded"]), str(c["late"]),
            "%.2f%%" % (100.0 * (c["level1"] + c["level2"]) / counted) if counted else "",
            "%.2f%%" % (100.0 * counted / c["invitations"]) if c["invitations"] else ""]
