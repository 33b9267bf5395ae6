#!/usr/bin/python3
"""Reads an iCalendar text from standard input with Debian's python3-icalendar
and prints each property of each VEVENT (then of each VTIMEZONE, VALARM, VTODO and VJOURNAL) on a line:
name <TAB> hex(params) <TAB> hex(value).
Text values are unescaped (a value the reader cannot decode is empty); date-times and rules are printed in their iCalendar
form; params are "K=v" items joined by ";" in sorted order.
"""
import re
import sys
import icalendar

data = sys.stdin.buffer.read()
# This version of the reader cannot turn a zone with a long history (libical's
# built-in ones, rules with UNTIL) into a tzinfo and refuses the whole text:
# the zones are read here by their lines and left out of what it parses.
ZONE = re.compile(rb'^BEGIN:VTIMEZONE\r?\n.*?^END:VTIMEZONE\r?\n', re.S | re.M)
zones = ZONE.findall(data)
data = ZONE.sub(b'', data)
cal = icalendar.Calendar.from_ical(data)
for name, value in cal.property_items(recursive=False):
    if name in ("BEGIN", "END"):
        continue
    print("VCALENDAR/%s\t%s\t%s" % (name, "".encode().hex(), value.decode("utf-8").encode().hex() if isinstance(value, bytes) else str(value).encode().hex()))
for event in cal.walk("VEVENT"):
    for name, values in event.items():
        if not isinstance(values, list):
            values = [values]
        for v in values:
            if v is None:  # a value the reader could not decode
                out = ""
            elif isinstance(v, str):
                out = str(v)
            else:
                out = v.to_ical().decode("utf-8")
            params = getattr(v, "params", {}) or {}
            p = ";".join("%s=%s" % (k, params[k]) for k in sorted(params))
            print("VEVENT/%s\t%s\t%s" % (name, p.encode().hex(), out.encode().hex()))
# The zones, alarms, tasks and memos an object holds, their properties as written.
for zone in zones:
    unfolded = re.sub(rb'\r?\n[ \t]', b'', zone)
    for tzid in re.findall(rb'^TZID:(.*?)\r?$', unfolded, re.M):
        print("VTIMEZONE/TZID\t%s\t%s" % ("".encode().hex(), tzid.hex()))
for kind in ("VALARM", "VTODO", "VJOURNAL"):
    for component in cal.walk(kind):
        for name, values in component.items():
            for v in values if isinstance(values, list) else [values]:
                out = str(v) if isinstance(v, str) else v.to_ical().decode("utf-8")
                print("%s/%s\t%s\t%s" % (kind, name, "".encode().hex(), out.encode().hex()))
