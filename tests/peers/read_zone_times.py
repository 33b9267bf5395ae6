#!/usr/bin/python3
"""Reads an iCalendar text from standard input with Debian's python3-vobject,
its times taken in the zones its own VTIMEZONEs define (never by the zone's
name), and prints the DTSTART of each VEVENT in UTC ("YYYY-MM-DDTHH:MM:SSZ"),
one a line, in order.
"""
import sys
from datetime import timezone

import vobject

calendar = vobject.readOne(sys.stdin.buffer.read().decode("utf-8"))
for event in calendar.vevent_list:
    start = event.dtstart.value
    print(start.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
