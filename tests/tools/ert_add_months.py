#!/usr/bin/env python3
"""Reference table for the rule engine's date arithmetic, from python3's
datetime and calendar: adding years, months or days to a date, where a day
beyond the end of the new month becomes its last day and the time of day is
kept.

One line per case: start value, unit (0 years, 1 months, 2 days), count, and
the result value, or ERR when the result leaves the years 1 to 9999. Values
are day numbers from 30 December 1899 with the time of day as the fraction
(before that day the fraction counts away from it, as the day numbers of the
server do)."""
import calendar
import datetime

EPOCH = datetime.datetime(1899, 12, 30)


def value(dt):
    days = (datetime.datetime(dt.year, dt.month, dt.day) - EPOCH).days
    frac = (dt - datetime.datetime(dt.year, dt.month, dt.day)).total_seconds() / 86400.0
    return days + frac if days >= 0 else days - frac


def add(dt, unit, count):
    if unit == 2:
        return dt + datetime.timedelta(days=count)
    months = count * 12 if unit == 0 else count
    total = dt.year * 12 + (dt.month - 1) + months
    year, month = divmod(total, 12)
    if year < 1 or year > 9999:
        raise OverflowError
    day = min(dt.day, calendar.monthrange(year, month + 1)[1])
    return dt.replace(year=year, month=month + 1, day=day)


STARTS = [
    datetime.datetime(2020, 1, 31), datetime.datetime(2020, 2, 29, 6, 0), datetime.datetime(2019, 1, 31),
    datetime.datetime(2000, 2, 29), datetime.datetime(1900, 1, 31), datetime.datetime(2021, 3, 31, 18, 30),
    datetime.datetime(2021, 12, 31), datetime.datetime(1899, 12, 30), datetime.datetime(1850, 3, 31, 6, 0),
    datetime.datetime(1, 1, 31), datetime.datetime(9999, 12, 31), datetime.datetime(2024, 8, 31),
]
COUNTS = [-120000, -25, -13, -12, -11, -1, 0, 1, 2, 11, 12, 13, 48, 100, 120000]

for start in STARTS:
    for unit in (0, 1, 2):
        for count in COUNTS:
            try:
                result = "%.10f" % value(add(start, unit, count))
            except (OverflowError, ValueError):
                result = "ERR"
            print("%.10f %d %d %s" % (value(start), unit, count, result))
