#!/usr/bin/python3
"""Writes the seeds of fuzz_thunderbird_calendar: rows of a Thunderbird
calendar as that target reads them (records split by 0x1E, fields by 0x1F,
the first field naming the table)."""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fuzz_thunderbird_calendar')
os.makedirs(here, exist_ok=True)

RS, US = '\x1e', '\x1f'
ZONE = ('BEGIN:VTIMEZONE\r\nTZID:Kanzlei/Ortszeit\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n'
        'RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n'
        'END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n'
        'TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n')
LOWER = ('BEGIN:VTIMEZONE\r\ntzid:Klein\r\nbegin:STANDARD\r\ndtstart;value=date-time:19700101T000000\r\n'
         'tzoffsetfrom:+0300\r\ntzoffsetto:+0300\r\nend:STANDARD\r\nend:VTIMEZONE\r\n')
RULELESS = 'BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n'
BROKEN = ZONE.replace('END:VTIMEZONE', 'END:VTIMEZ').replace('Kanzlei/Ortszeit', 'Europe/Berlin')


def record(*fields):
    return US.join(str(f) for f in fields)


def seed(name, *records):
    with open(os.path.join(here, name), 'wb') as f:
        f.write(RS.join(records).encode('utf-8'))


seed('series', record('e', 'c1', 'weekly@example.org', 'Hearing', 16, 1709301600000000, 1709305200000000,
                      'America/New_York', 'America/New_York', '', '', 'CONFIDENTIAL', 'CONFIRMED', 1, 1706745600000000),
     record('e', 'c1', 'weekly@example.org', 'Moved', 0, 1711121400000000, 1711125000000000, 'America/New_York',
            'America/New_York', 1711112400000000, 'America/New_York'),
     record('r', 'weekly@example.org', 'c1', 'RRULE:FREQ=WEEKLY;COUNT=8'),
     record('r', 'weekly@example.org', 'c1', 'EXDATE;TZID=America/New_York:20240315T090000'),
     record('l', 'c1', 'weekly@example.org', '', 'BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n'),
     record('n', 'weekly@example.org', '', 'c1', 'ATTENDEE;CN="Weber, Dr.";PARTSTAT=ACCEPTED:mailto:w@example.de'),
     record('p', 'weekly@example.org', 'CATEGORIES', 'Court,Hold\\, intern', '', 'c1'),
     record('p', 'weekly@example.org', 'X-ALT-DESC', '<p>a; b</p>', '', 'c1'),
     record('a', 'c1', 'weekly@example.org', '', 'X-ALT-DESC', 'FMTTYPE', 'text/html'))
seed('own-zones', record('e', 'c1', 'own@example.org', 'Own', 0, 1781082000000000, 1781085600000000, ZONE, ZONE),
     record('e', 'c1', 'lower@example.org', 'Lower', 0, 1781082000000000, 1781085600000000, LOWER, LOWER),
     record('e', 'c1', 'ruleless@example.org', 'None', 0, 1781082000000000, 1781085600000000, RULELESS, RULELESS),
     record('e', 'c1', 'broken@example.org', 'Broken', 0, 1781082000000000, 1781085600000000, BROKEN, BROKEN))
seed('changed-zones', *[record('e', 'c1', z + '@example.org', z, 0, 1781082000000000, 1781085600000000, z, z)
                        for z in ('America/Mexico_City', 'America/Ciudad_Juarez', 'Africa/Cairo', 'Asia/Almaty',
                                  '/mozilla.org/20070129_1/Europe/Berlin', 'floating', 'UTC')])
seed('far-times', record('e', 'c1', 'far@example.org', 'Far', 0, 320000000000000000, 320000003600000000, 'UTC', 'UTC'),
     record('e', 'c1', 'zero@example.org', 'Zero', 8, -62154086400000000, -62154000000000000, 'floating', 'floating'),
     record('e', 'c1', 'until@example.org', 'Until', 0, 1781082000000000, 1781085600000000, 'UTC', 'UTC'),
     record('r', 'until@example.org', 'c1', 'RRULE:FREQ=DAILY;UNTIL=00000101T000000Z'),
     record('e', 'c1', 'last@example.org', 'Last', 0, 253402297200000000, 253402300799000000, 'Europe/Berlin',
            'Europe/Berlin'))
seed('kept-lines', record('e', 'c1', 'far-rdate@example.org', 'Far RDATE', 0, 1781082000000000, 1781085600000000,
                         'Europe/Berlin', 'Europe/Berlin'),
     record('r', 'far-rdate@example.org', 'c1', 'RDATE:121100525T165320Z'),
     record('r', 'far-rdate@example.org', 'c1', 'RDATE;VALUE=PERIOD:20260601T090000Z/PT1H'),
     record('p', 'far-rdate@example.org', 'DTSTAMP', '121100525T165320Z', '', 'c1'),
     record('e', 'c1', 'unknown@example.org', 'Unknown zone', 0, 1781082000000000, 1781085600000000, 'UTC', 'UTC'),
     record('r', 'unknown@example.org', 'c1', 'EXDATE;TZID="Kanzlei/\r\n Unbekannt":20260510T090000'),
     record('p', 'unknown@example.org', 'X-MOZ-SNOOZE-TIME', '20260510T090000Z', '', 'c1'),
     record('a', 'c1', 'unknown@example.org', '', 'X-MOZ-SNOOZE-TIME', 'TZID', 'Europe/Berlin'))
seed('tasks', record('t', 'c1', 'task@example.org', 'Schriftsatz; einreichen', 4, 1710748800000000,
                     1710954000000000, '', 40, 'Europe/Berlin', 'Europe/Berlin'),
     record('t', 'c1', 'done@example.org', 'Done', 0, '', '', 1710954000000000, 100),
     record('p', 'task@example.org', 'DESCRIPTION', 'Kosten; Fristen,\nAnlagen', '', 'c1'))
