#!/usr/bin/python3
"""Reads an iCalendar text from standard input, its times taken in the zones
its own VTIMEZONEs define (never by the zone's name), and prints the DTSTART
of each VEVENT in UTC ("YYYY-MM-DDTHH:MM:SSZ"), one a line, in order.

The reader is the first argument: "vobject" (Debian's python3-vobject, the
default), "icalendar" (python3-icalendar's own zone from each VTIMEZONE) or
"dateutil" (python3-dateutil's tzical).
"""
import io
import re
import sys
from datetime import datetime, timezone

reader = sys.argv[1] if len(sys.argv) > 1 else "vobject"
data = sys.stdin.buffer.read().decode("utf-8")


def utc(moment):
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


if reader == "vobject":
    import vobject

    calendar = vobject.readOne(data)
    for event in calendar.vevent_list:
        print(utc(event.dtstart.value))
    sys.exit(0)

# The zones by TZID, each made by the reader from its VTIMEZONE alone.
ZONE = re.compile(r'^BEGIN:VTIMEZONE\r?\n.*?^END:VTIMEZONE\r?\n', re.S | re.M)
unfolded = re.sub(r'\r?\n[ \t]', '', data)
zones = {}
for text in ZONE.findall(unfolded):
    tzid = re.search(r'^TZID:(.*?)\r?$', text, re.M).group(1)
    if reader == "icalendar":
        import icalendar

        zones[tzid] = icalendar.Timezone.from_ical(text).to_tz()
    else:
        from dateutil import tz

        zones[tzid] = tz.tzical(io.StringIO(text)).get()
events = re.findall(r'^BEGIN:VEVENT\r?\n(.*?)^END:VEVENT', unfolded, re.S | re.M)
for event in events:
    match = re.search(r'^DTSTART;TZID=("?)(.*?)\1:(\d{8}T\d{6})\r?$', event, re.M)
    local = datetime.strptime(match.group(3), "%Y%m%dT%H%M%S")
    zone = zones[match.group(2)]
    print(utc(zone.localize(local) if hasattr(zone, "localize") else local.replace(tzinfo=zone)))
