#!/usr/bin/python3
"""Reads an iCalendar text from standard input with Debian's python3-icalendar
and prints each property of each VEVENT on a line:
name <TAB> hex(params) <TAB> hex(value).
Text values are unescaped (a value the reader cannot decode is empty); date-times and rules are printed in their iCalendar
form; params are "K=v" items joined by ";" in sorted order.
"""
import sys
import icalendar

data = sys.stdin.buffer.read()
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
