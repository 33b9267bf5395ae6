#!/usr/bin/python3
"""Reads an iCalendar text from standard input with Debian's python3-icalendar
and expands every series with python3-dateutil, independently of libical:
RRULE, RDATE and EXDATE of each series, then each edited occurrence (one with
a RECURRENCE-ID) in place of the one it replaces. Prints a JSON list of
"UID<TAB>start<TAB>end<TAB>SUMMARY", sorted, for the occurrences that begin
in [argv[1], argv[2]) (UTC, "YYYY-MM-DDTHH:MM:SS"). A zone is taken by its
Olson name (libical's built-in prefix removed); a start in UTC is written
with "Z", a floating time or a date as written.
"""
import json
import re
import sys
import zoneinfo
from datetime import date, datetime, timedelta, timezone

import icalendar
from dateutil import rrule

PREFIX = '/freeassociation.sourceforge.net/'


def zone_of(tzid):
    name = tzid.split(PREFIX)[-1] if tzid else None
    return zoneinfo.ZoneInfo(name) if name else None


def parse(raw, tzid):
    raw = raw.strip()
    if len(raw) == 8:
        return datetime.strptime(raw, '%Y%m%d')
    value = datetime.strptime(raw.rstrip('Z'), '%Y%m%dT%H%M%S')
    if raw.endswith('Z'):
        return value.replace(tzinfo=timezone.utc)
    if tzid:
        return value.replace(tzinfo=zone_of(tzid))
    return value


def values(component, name):
    """Every value of a property that may repeat and hold lists."""
    props = component.get(name)
    if props is None:
        return []
    if not isinstance(props, list):
        props = [props]
    out = []
    for prop in props:
        tzid = prop.params.get('TZID')
        for raw in prop.to_ical().decode().split(','):
            out.append(parse(raw, tzid))
    return out


def one(component, name):
    found = values(component, name)
    return found[0] if found else None


def text(value):
    if value.tzinfo is None:
        return value.strftime('%Y-%m-%dT%H:%M:%S')
    return value.astimezone(timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')


def main():
    window_start = datetime.strptime(sys.argv[1], '%Y-%m-%dT%H:%M:%S')
    window_end = datetime.strptime(sys.argv[2], '%Y-%m-%dT%H:%M:%S')
    # Zones are taken by their Olson names; this version of the reader
    # refuses a VTIMEZONE with a long history, so they are left out.
    data = re.sub(rb'(?sm)^BEGIN:VTIMEZONE\r?\n.*?^END:VTIMEZONE\r?\n', b'', sys.stdin.buffer.read())
    calendar = icalendar.Calendar.from_ical(data)
    masters, edited = {}, {}
    for event in calendar.walk('VEVENT'):
        uid = str(event.get('UID'))
        if event.get('RECURRENCE-ID') is not None:
            edited.setdefault(uid, []).append(event)
        else:
            masters[uid] = event
    found = []

    def inside(start):
        if start.tzinfo is None:
            return window_start <= start < window_end
        utc = start.astimezone(timezone.utc).replace(tzinfo=None)
        return window_start <= utc < window_end

    def add(uid, event, start):
        length = None
        end = one(event, 'DTEND')
        own = one(event, 'DTSTART')
        if end is not None:
            length = end - own
        elif event.get('DURATION') is not None:
            length = event.decoded('DURATION')
        else:
            length = timedelta(days=1) if len(event['DTSTART'].to_ical()) == 8 else timedelta(0)
        if inside(start):
            found.append('%s\t%s\t%s\t%s' % (uid, text(start), text(start + length), event.get('SUMMARY', '')))

    for uid, master in masters.items():
        start = one(master, 'DTSTART')
        replaced = {r for part in edited.get(uid, []) for r in values(part, 'RECURRENCE-ID')}
        rules = master.get('RRULE')
        occurrences = rrule.rruleset()
        if rules is not None:
            for rule in rules if isinstance(rules, list) else [rules]:
                written = rule.to_ical().decode()
                occurrences.rrule(rrule.rrulestr(written, dtstart=start, ignoretz=start.tzinfo is None))
        else:
            occurrences.rdate(start)
        for extra in values(master, 'RDATE'):
            occurrences.rdate(extra)
        for skipped in values(master, 'EXDATE'):
            occurrences.exdate(skipped)
        # Bounded by the window (a day of slack either side for floating times).
        low = window_start - timedelta(days=1)
        high = window_end + timedelta(days=1)
        if start.tzinfo is not None:
            low, high = low.replace(tzinfo=timezone.utc), high.replace(tzinfo=timezone.utc)
        for at in occurrences.between(low, high, inc=True):
            if at in replaced:
                continue
            add(uid, master, at)
    for uid, parts in edited.items():
        for part in parts:
            add(uid, part, one(part, 'DTSTART'))
    print(json.dumps(sorted(found), ensure_ascii=False))


if __name__ == '__main__':
    main()
