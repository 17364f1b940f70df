#!/usr/bin/python3
"""Expected next runs for the planner's table, from Python's zoneinfo and a brute-force reading of
the rules, independent of the C++ planner:

    /usr/bin/python3 tests/support/make_planner_vectors.py

A schedule's run on a date is the first whole minute, stepping through UTC, at which the zone's
wall clock reads its time of that date or later: a time that a change skips comes out as the
moment of the change, one that a change repeats as its first occurrence. The next run is the
earliest such minute at or after "now" over the dates of the schedule's weekdays. Prints one row
per case: name, zone, now, days (comma-separated), time, expected.
"""
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

DAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]


def run_on(zone, date, hhmm):
    h, m = map(int, hhmm.split(":"))
    target = (date.year, date.month, date.day, h, m)
    # Start well before: every zone is less than a day away from UTC.
    t = datetime(date.year, date.month, date.day, tzinfo=timezone.utc) - timedelta(days=1)
    while True:
        local = t.astimezone(zone)
        if (local.year, local.month, local.day, local.hour, local.minute) >= target:
            return t
        t += timedelta(minutes=1)


def next_run(zone_name, now_text, days, hhmm):
    zone = ZoneInfo(zone_name)
    now = datetime.fromisoformat(now_text)
    today = now.astimezone(zone).date()
    best = None
    for k in range(-1, 9):
        date = today + timedelta(days=k)
        if DAYS[date.weekday()] not in days:
            continue
        run = run_on(zone, date, hhmm)
        if run >= now and (best is None or run < best):
            best = run
    return best.astimezone(zone).isoformat() if best else None


CASES = [
    ("later today", "Europe/Berlin", "2027-03-29T09:00:00+02:00", ["mon"], "10:00"),
    ("at the start of its minute", "Europe/Berlin", "2027-03-29T10:00:00+02:00", ["mon"], "10:00"),
    ("a second into its minute: next week", "Europe/Berlin", "2027-03-29T10:00:01+02:00", ["mon"], "10:00"),
    ("UTC", "UTC", "2027-03-29T09:00:00+00:00", ["mon"], "10:00"),
    # Europe/Berlin: 2027-03-28 02:00 -> 03:00, 2027-10-31 03:00 -> 02:00.
    ("Berlin, spring: before the skipped hour", "Europe/Berlin", "2027-03-27T12:00:00+01:00", ["sun"], "01:59"),
    ("Berlin, spring: the hour's first minute runs at the change", "Europe/Berlin", "2027-03-27T12:00:00+01:00", ["sun"], "02:00"),
    ("Berlin, spring: a skipped time runs at the change", "Europe/Berlin", "2027-03-27T12:00:00+01:00", ["sun"], "02:30"),
    ("Berlin, spring: the first time after the change", "Europe/Berlin", "2027-03-27T12:00:00+01:00", ["sun"], "03:00"),
    ("Berlin, spring: asked at the change, after the run", "Europe/Berlin", "2027-03-28T03:00:01+02:00", ["sun"], "02:30"),
    ("Berlin, autumn: a repeated time at its first occurrence", "Europe/Berlin", "2027-10-30T12:00:00+02:00", ["sun"], "02:30"),
    ("Berlin, autumn: after the first occurrence, not at the second", "Europe/Berlin", "2027-10-31T02:30:30+02:00", ["sun"], "02:30"),
    ("Berlin, autumn: asked in the repeated hour's second pass", "Europe/Berlin", "2027-10-31T02:10:00+01:00", ["sun"], "02:30"),
    ("Berlin, autumn: daily, the day after", "Europe/Berlin", "2027-10-31T02:30:30+02:00", DAYS, "02:30"),
    ("Berlin, autumn: the change's own minute", "Europe/Berlin", "2027-10-30T12:00:00+02:00", ["sun"], "03:00"),
    # America/New_York: 2027-03-14 02:00 -> 03:00, 2027-11-07 02:00 -> 01:00.
    ("New York, spring: a skipped time runs at the change", "America/New_York", "2027-03-13T12:00:00-05:00", ["sun"], "02:30"),
    ("New York, spring: daily, the day after the change", "America/New_York", "2027-03-14T03:00:01-04:00", DAYS, "02:30"),
    ("New York, autumn: a repeated time at its first occurrence", "America/New_York", "2027-11-06T12:00:00-04:00", ["sun"], "01:30"),
    ("New York, autumn: asked in the repeated hour's second pass", "America/New_York", "2027-11-07T01:10:00-05:00", ["sun"], "01:30"),
    # Australia/Lord_Howe changes by 30 minutes: 2027-04-04 02:00 -> 01:30, 2027-10-03 02:00 -> 02:30.
    ("Lord Howe, spring: a skipped time runs at the change", "Australia/Lord_Howe", "2027-10-02T12:00:00+10:30", ["sun"], "02:15"),
    ("Lord Howe, spring: the first time after the change", "Australia/Lord_Howe", "2027-10-02T12:00:00+10:30", ["sun"], "02:30"),
    ("Lord Howe, autumn: a repeated time at its first occurrence", "Australia/Lord_Howe", "2027-04-03T12:00:00+11:00", ["sun"], "01:45"),
    ("Lord Howe, autumn: asked in the repeated half hour's second pass", "Australia/Lord_Howe", "2027-04-04T01:40:00+10:30", ["sun"], "01:45"),
    # Every day of the week, asked on a Monday after the time.
] + [
    ("%s alone" % day, "Europe/Berlin", "2027-03-29T12:00:00+02:00", [day], "10:00") for day in DAYS
] + [
    ("every day", "Europe/Berlin", "2027-03-29T12:00:00+02:00", DAYS, "10:00"),
    ("every day, the time still to come today", "Europe/Berlin", "2027-03-29T12:00:00+02:00", DAYS, "23:59"),
    ("weekend, asked on a Friday", "Europe/Berlin", "2027-04-02T12:00:00+02:00", ["sat", "sun"], "08:00"),
    # 2028-02-29 is a Tuesday.
    ("leap day: the next Tuesday is February 29", "Europe/Berlin", "2028-02-28T12:00:00+01:00", ["tue"], "09:00"),
    ("leap day: daily, after February 29's run", "Europe/Berlin", "2028-02-29T09:00:01+01:00", DAYS, "09:00"),
    ("the year's end", "Europe/Berlin", "2027-12-31T23:30:00+01:00", DAYS, "00:15"),
    # The planner alone is a function of the clock: asked after a step back it plans a run it may
    # have made (the scheduler remembers that one).
    ("after the run", "Europe/Berlin", "2027-03-29T10:05:00+02:00", DAYS, "10:00"),
    ("the clock stepped back past the run", "Europe/Berlin", "2027-03-29T09:35:00+02:00", DAYS, "10:00"),
]

for name, zone, now, days, hhmm in CASES:
    expected = next_run(zone, now, days, hhmm)
    print('{"%s", "%s", "%s", "%s", "%s", "%s"},' % (name, zone, now, ",".join(days), hhmm, expected))
