"""Thunderbird's own address books, written with Python's sqlite3 in the
layout Thunderbird keeps (a "properties" table of card, name and value; the
whole vCard of a card under "_vCard" since Thunderbird 102, older cards
with their properties only).

  make_thunderbird_books.py make <home>
      writes <home>/.thunderbird with a profile holding abook.sqlite and
      history.sqlite, and prints for each card its identifier as the
      collector names it ("thunderbird/<profile>/<file>/<uid>") with the
      vCard Thunderbird keeps (null when none) and its display name
      ("cards"), the contact list of the personal book with its name,
      description and members' uids, by its identifier
      ("thunderbird/<profile>/<file>/lists/<uid>") ("lists"), and the local calendar it
      writes beside them with its SHA-256 ("calendar").

  make_thunderbird_books.py calendar <home>
      writes <home>/.thunderbird with a profile whose prefs.js names its
      local calendar, and that calendar in the full layout Thunderbird keeps
      (decoded property values with their parameters, attendees, rules,
      alarms, tasks); prints per UID what an independent reader must find
      ("items") and the series' text as iCalendar ("truth").

  make_thunderbird_books.py zones <home>
      writes a profile whose local calendar holds events in zones Thunderbird
      keeps as odd or broken definitions, at 09:00 in system zones whose
      offsets changed lately, at times outside years 1 to 9999, with an
      alarm that is not closed, and whose
      cache.sqlite holds a network calendar's event; prints what the
      collector must make of each ("events", "refused", "network").
"""
import hashlib
import json
import os
import sqlite3
import sys
import zoneinfo
from datetime import datetime, timezone

SCHEMA = '''
CREATE TABLE properties (card TEXT, name TEXT, value TEXT);
CREATE TABLE lists (uid TEXT PRIMARY KEY, name TEXT, nickName TEXT, description TEXT);
CREATE TABLE list_cards (list TEXT, card TEXT, PRIMARY KEY(list, card));
CREATE INDEX properties_card ON properties(card);
CREATE INDEX properties_name ON properties(name);
'''

MAMA = ('BEGIN:VCARD\r\nVERSION:4.0\r\nN:Schmidt;Hannelore;;;\r\nFN:Mama\r\n'
        'EMAIL;PREF=1:hannelore@example.de\r\nNOTE:Birthday cake: no nuts\\, ever\r\n'
        'CATEGORIES:Family\r\nROLE:Mother\r\nIMPP:xmpp:mama@example.de\r\nANNIVERSARY:19700512\r\n'
        'RELATED;TYPE=spouse:Klaus\r\nPHOTO:data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBD\r\n'
        'X-CUSTOM1:kept\r\nUID:0f7a3c2e-0000-4000-8000-000000000001\r\nEND:VCARD\r\n')
LIST_MEMBER = ('BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Court clerk\r\nEMAIL:clerk@court.example\r\n'
               'UID:0f7a3c2e-0000-4000-8000-000000000003\r\nEND:VCARD\r\n')


def book(path, cards, lists=()):
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    for uid, properties in cards:
        for name, value in properties.items():
            db.execute('INSERT INTO properties VALUES (?, ?, ?)', (uid, name, value))
    for uid, name, nick, description, members in lists:
        db.execute('INSERT INTO lists VALUES (?, ?, ?, ?)', (uid, name, nick, description))
        for member in members:
            db.execute('INSERT INTO list_cards VALUES (?, ?)', (uid, member))
    db.commit()
    db.close()


def kept(properties):
    """What vobject must read in the card rendered from a card's properties
    (property path and value), for the properties vCard 4 has no field of
    its own for."""
    if '_vCard' in properties:
        return []
    out = [['VCARD/ANNIVERSARY', '19640817'], ['VCARD/RELATED', properties['SpouseName']],
           ['VCARD/CATEGORIES', properties['Category']], ['VCARD/IMPP', 'aim:' + properties['_AimScreenName']],
           ['VCARD/X-MOZILLA-PREFERMAILFORMAT', properties['PreferMailFormat']]]
    for n in range(1, 5):
        out.append(['VCARD/X-CUSTOM%d' % n, properties['Custom%d' % n]])
    return out


def make(home):
    thunderbird = home + '/.thunderbird'
    profile = thunderbird + '/xyz.default-release'
    os.makedirs(profile)
    with open(thunderbird + '/profiles.ini', 'w') as f:
        f.write('[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n')
    out = {}
    personal = [
        ('0f7a3c2e-0000-4000-8000-000000000001',
         {'_vCard': MAMA, 'DisplayName': 'Mama', 'FirstName': 'Hannelore', 'LastName': 'Schmidt',
          'PrimaryEmail': 'hannelore@example.de', 'LastModifiedDate': '1700000000'}),
        ('0f7a3c2e-0000-4000-8000-000000000002',
         {'DisplayName': '\u674e\u5c0f\u9f99', 'FirstName': '\u5c0f\u9f99', 'LastName': '\u674e',
          'PrimaryEmail': 'bruce@example.hk', 'CellularNumber': '+852 5555 0000', 'Notes': 'From an old book',
          'BirthYear': '1940', 'BirthMonth': '11', 'BirthDay': '27', 'AnniversaryYear': '1964',
          'AnniversaryMonth': '8', 'AnniversaryDay': '17', 'SpouseName': 'Linda Lee; n\u00e9e Emery',
          'Custom1': 'Jeet Kune Do, Wing Chun', 'Custom2': 'Akte 17/2024', 'Custom3': 'Line one\nline two',
          'Custom4': 'C:\\Akten', '_AimScreenName': 'littledragon', 'Category': 'Mandanten',
          'PreferMailFormat': '2'}),
    ]
    family = ('0f7a3c2e-0000-4000-8000-0000000000f1', 'Familie; alle', 'fam', 'Alle zu Hause, auch Oma',
              [uid for uid, _ in personal])
    book(profile + '/abook.sqlite', personal, [family])
    lists = {'thunderbird/xyz.default-release/abook.sqlite/lists/' + family[0]: {
        'fn': family[1], 'nickname': family[2], 'note': family[3],
        'members': ['thunderbird/xyz.default-release/abook.sqlite/' + uid for uid in family[4]],
        'member_uris': ['urn:uuid:' + uid for uid in family[4]]}}
    collected = [('0f7a3c2e-0000-4000-8000-000000000003',
                  {'_vCard': LIST_MEMBER, 'DisplayName': 'Court clerk', 'PrimaryEmail': 'clerk@court.example'})]
    book(profile + '/history.sqlite', collected)
    for name, cards in (('abook.sqlite', personal), ('history.sqlite', collected)):
        for uid, properties in cards:
            out['thunderbird/xyz.default-release/%s/%s' % (name, uid)] = {
                'vcard': properties.get('_vCard'), 'fn': properties['DisplayName'],
                'email': properties['PrimaryEmail'], 'kept': kept(properties)}
    # The local calendar, in the tables Thunderbird keeps its events in.
    os.makedirs(profile + '/calendar-data')
    calendar = profile + '/calendar-data/local.sqlite'
    db = sqlite3.connect(calendar)
    db.executescript('''
CREATE TABLE cal_events (cal_id TEXT, id TEXT, time_created INTEGER, last_modified INTEGER, title TEXT,
  priority INTEGER, privacy TEXT, ical_status TEXT, flags INTEGER, event_start INTEGER, event_end INTEGER,
  event_stamp INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT,
  alarm_last_ack INTEGER, offline_journal INTEGER);
CREATE TABLE cal_recurrence (item_id TEXT, cal_id TEXT, icalString TEXT);
''')
    db.executescript('''
CREATE TABLE cal_properties (item_id TEXT, key TEXT, value BLOB, recurrence_id INTEGER, recurrence_id_tz TEXT,
  cal_id TEXT);
CREATE TABLE cal_alarms (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, icalString TEXT);
''')
    ny = zoneinfo.ZoneInfo('America/New_York')

    def at(*args, zone=ny):
        return int(datetime(*args, tzinfo=zone).timestamp()) * 1000000

    insert = ("INSERT INTO cal_events (cal_id, id, title, privacy, flags, event_start, event_end, event_start_tz, "
              "event_end_tz, recurrence_id, recurrence_id_tz) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
    # A weekly 09:00 New York series across the change to summer time, one
    # occurrence removed and one moved; a single event in UTC.
    db.execute(insert, ('c1', 'weekly@example.org', 'Weekly hearing', 'CONFIDENTIAL', 16 | 4 | 256,
                        at(2024, 3, 1, 9), at(2024, 3, 1, 10), 'America/New_York', 'America/New_York', None, None))
    db.execute(insert, ('c1', 'weekly@example.org', 'Weekly hearing (moved)', None, 0, at(2024, 3, 22, 11, 30),
                        at(2024, 3, 22, 12, 30), 'America/New_York', 'America/New_York', at(2024, 3, 22, 9),
                        'America/New_York'))
    db.execute(insert, ('c1', 'call@example.org', 'Call', None, 0, at(2024, 3, 20, 23, zone=timezone.utc),
                        at(2024, 3, 21, 0, zone=timezone.utc), 'UTC', 'UTC', None, None))
    for line in ('RRULE:FREQ=WEEKLY;COUNT=8', 'EXDATE;TZID=America/New_York:20240315T090000'):
        db.execute("INSERT INTO cal_recurrence VALUES ('weekly@example.org', 'c1', ?)", (line,))
    db.execute("INSERT INTO cal_properties VALUES ('weekly@example.org', 'CATEGORIES', 'Court,Hold', NULL, NULL, 'c1')")
    db.execute("INSERT INTO cal_alarms VALUES ('c1', 'weekly@example.org', NULL, NULL, "
               "'BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Hearing\r\nEND:VALARM\r\n')")
    # The same events as iCalendar text: what an independent reader must find.
    truth = ('BEGIN:VCALENDAR\r\nVERSION:2.0\r\n'
             'BEGIN:VEVENT\r\nUID:weekly@example.org\r\nDTSTART;TZID=America/New_York:20240301T090000\r\n'
             'DTEND;TZID=America/New_York:20240301T100000\r\nRRULE:FREQ=WEEKLY;COUNT=8\r\n'
             'EXDATE;TZID=America/New_York:20240315T090000\r\nSUMMARY:Weekly hearing\r\nEND:VEVENT\r\n'
             'BEGIN:VEVENT\r\nUID:weekly@example.org\r\nRECURRENCE-ID;TZID=America/New_York:20240322T090000\r\n'
             'DTSTART;TZID=America/New_York:20240322T113000\r\nDTEND;TZID=America/New_York:20240322T123000\r\n'
             'SUMMARY:Weekly hearing (moved)\r\nEND:VEVENT\r\n'
             'BEGIN:VEVENT\r\nUID:call@example.org\r\nDTSTART:20240320T230000Z\r\nDTEND:20240321T000000Z\r\n'
             'SUMMARY:Call\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n')
    db.commit()
    db.close()
    with open(calendar, 'rb') as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(json.dumps({'cards': out, 'lists': lists, 'calendar': {'path': calendar, 'sha256': digest, 'truth': truth}}))


CALENDAR_SCHEMA = '''
CREATE TABLE cal_calendar_schema_version (version INTEGER);
CREATE TABLE cal_tz_version (version TEXT);
CREATE TABLE cal_events (cal_id TEXT, id TEXT, time_created INTEGER, last_modified INTEGER, title TEXT,
  priority INTEGER, privacy TEXT, ical_status TEXT, flags INTEGER, event_start INTEGER, event_end INTEGER,
  event_stamp INTEGER, event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT,
  alarm_last_ack INTEGER, offline_journal INTEGER);
CREATE TABLE cal_todos (cal_id TEXT, id TEXT, time_created INTEGER, last_modified INTEGER, title TEXT,
  priority INTEGER, privacy TEXT, ical_status TEXT, flags INTEGER, todo_entry INTEGER, todo_due INTEGER,
  todo_completed INTEGER, todo_complete INTEGER, todo_entry_tz TEXT, todo_due_tz TEXT, todo_completed_tz TEXT,
  recurrence_id INTEGER, recurrence_id_tz TEXT, alarm_last_ack INTEGER, todo_stamp INTEGER, offline_journal INTEGER);
CREATE TABLE cal_attendees (item_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, cal_id TEXT, icalString TEXT);
CREATE TABLE cal_recurrence (item_id TEXT, cal_id TEXT, icalString TEXT);
CREATE TABLE cal_properties (item_id TEXT, key TEXT, value BLOB, recurrence_id INTEGER, recurrence_id_tz TEXT,
  cal_id TEXT);
CREATE TABLE cal_parameters (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, key1 TEXT,
  key2 TEXT, value TEXT);
CREATE TABLE cal_attachments (item_id TEXT, cal_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, icalString TEXT);
CREATE TABLE cal_relations (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, icalString TEXT);
CREATE TABLE cal_metadata (cal_id TEXT, item_id TEXT UNIQUE, value BLOB);
CREATE TABLE cal_alarms (cal_id TEXT, item_id TEXT, recurrence_id INTEGER, recurrence_id_tz TEXT, icalString TEXT);
INSERT INTO cal_calendar_schema_version VALUES (23);
'''

OWN_ZONE = ('BEGIN:VTIMEZONE\r\nTZID:Kanzlei/Ortszeit Mumbai\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n'
            'TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nTZNAME:IST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n')
AGENDA = 'Agenda:\n1. Vergleich; Kosten, Fristen\n2. \u00a7 517 ZPO'


def calendar(home):
    thunderbird = home + '/.thunderbird'
    profile = thunderbird + '/xyz.default-release'
    os.makedirs(profile + '/calendar-data')
    with open(thunderbird + '/profiles.ini', 'w') as f:
        f.write('[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n')
    with open(profile + '/prefs.js', 'w') as f:
        f.write('user_pref("calendar.registry.c1.name", "Kanzlei \\"Fristen\\"");\n'
                'user_pref("calendar.registry.c1.type", "storage");\n')
    db = sqlite3.connect(profile + '/calendar-data/local.sqlite')
    db.executescript(CALENDAR_SCHEMA)
    berlin = zoneinfo.ZoneInfo('Europe/Berlin')
    ny = zoneinfo.ZoneInfo('America/New_York')

    def at(*args, zone=berlin):
        return int(datetime(*args, tzinfo=zone).timestamp()) * 1000000

    insert = ("INSERT INTO cal_events (cal_id, id, title, ical_status, flags, event_start, event_end, event_start_tz, "
              "event_end_tz, event_stamp) VALUES ('c1', ?, ?, ?, ?, ?, ?, ?, ?, ?)")
    stamp = at(2024, 2, 1, zone=timezone.utc)
    db.execute(insert, ('agenda@example.org', 'Vergleichsgespr\u00e4ch', None, 4, at(2024, 3, 5, 10),
                        at(2024, 3, 5, 11), 'Europe/Berlin', 'Europe/Berlin', stamp))
    db.execute(insert, ('weekly@example.org', 'Status call', None, 16 | 4, at(2024, 3, 1, 9, zone=ny),
                        at(2024, 3, 1, 10, zone=ny), 'America/New_York', 'America/New_York', stamp))
    db.execute(insert, ('meeting@example.org', 'Mandantentermin', 'CONFIRMED', 2 | 4, at(2024, 3, 12, 14),
                        at(2024, 3, 12, 15), 'Europe/Berlin', 'Europe/Berlin', stamp))
    # A zone Thunderbird does not know by name is kept as its definition.
    db.execute(insert, ('own-zone@example.org', 'Telefonat Mumbai', None, 0, at(2024, 3, 7, 4, 30, zone=timezone.utc),
                        at(2024, 3, 7, 5, zone=timezone.utc), OWN_ZONE, OWN_ZONE, stamp))
    properties = [
        ('agenda@example.org', 'DESCRIPTION', AGENDA),
        ('agenda@example.org', 'LOCATION', 'Landgericht Berlin II, Saal 2; T\u00fcr links (bitte p\u00fcnktlich '
                                           'erscheinen, Ausweis mitbringen)'),
        ('agenda@example.org', 'CATEGORIES', 'Gericht,Fristen\\, intern'),
        ('agenda@example.org', 'X-ALT-DESC', '<p>Agenda; Kosten, Fristen</p>'),
        ('agenda@example.org', 'URL', 'https://example.org/akte?id=17;b=2,3'),
        ('weekly@example.org', 'DESCRIPTION', 'Dial-in: +1 555 0100, PIN 42;'),
        ('meeting@example.org', 'LOCATION', 'B\u00fcro, Raum 3'),
        ('task@example.org', 'DESCRIPTION', 'Schriftsatz:\nKosten; Fristen, Anlagen'),
    ]
    for uid, key, value in properties:
        db.execute("INSERT INTO cal_properties (item_id, key, value, cal_id) VALUES (?, ?, ?, 'c1')", (uid, key, value))
    db.execute("INSERT INTO cal_parameters (cal_id, item_id, key1, key2, value) VALUES "
               "('c1', 'agenda@example.org', 'X-ALT-DESC', 'FMTTYPE', 'text/html')")
    for line in ('RRULE:FREQ=WEEKLY;COUNT=6', 'EXDATE;TZID=America/New_York:20240315T090000'):
        db.execute("INSERT INTO cal_recurrence VALUES ('weekly@example.org', 'c1', ?)", (line,))
    for line in ('ORGANIZER;CN="Dr. Weber, Kanzlei":mailto:weber@kanzlei.example',
                 'ATTENDEE;RSVP=TRUE;CN=Erika Mustermann;PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT:mailto:erika@example.de'):
        db.execute("INSERT INTO cal_attendees (item_id, cal_id, icalString) VALUES ('meeting@example.org', 'c1', ?)",
                   (line,))
    db.execute("INSERT INTO cal_alarms (cal_id, item_id, icalString) VALUES ('c1', 'meeting@example.org', "
               "'BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Termin\r\nEND:VALARM\r\n')")
    db.execute("INSERT INTO cal_todos (cal_id, id, title, ical_status, flags, todo_entry, todo_due, todo_entry_tz, "
               "todo_due_tz, todo_stamp) VALUES ('c1', 'task@example.org', 'Schriftsatz; einreichen', 'NEEDS-ACTION', "
               "4, ?, ?, 'Europe/Berlin', 'Europe/Berlin', ?)", (at(2024, 3, 18, 9), at(2024, 3, 20, 18), stamp))
    db.commit()
    db.close()
    truth = ('BEGIN:VCALENDAR\r\nVERSION:2.0\r\n'
             'BEGIN:VEVENT\r\nUID:weekly@example.org\r\nDTSTART;TZID=America/New_York:20240301T090000\r\n'
             'DTEND;TZID=America/New_York:20240301T100000\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n'
             'EXDATE;TZID=America/New_York:20240315T090000\r\nSUMMARY:Status call\r\nEND:VEVENT\r\n'
             'END:VCALENDAR\r\n')
    items = {
        'agenda@example.org': {'DESCRIPTION': AGENDA, 'location': properties[1][2]},
        'weekly@example.org': {'DESCRIPTION': properties[5][2]},
        'meeting@example.org': {'location': 'B\u00fcro, Raum 3', 'status': 'CONFIRMED',
                                'organizer': {'name': 'Dr. Weber, Kanzlei', 'email': 'weber@kanzlei.example'},
                                'attendees': [{'name': 'Erika Mustermann', 'email': 'erika@example.de',
                                               'role': 'REQ-PARTICIPANT', 'partstat': 'ACCEPTED'}]},
        'task@example.org': {'DESCRIPTION': properties[7][2], 'SUMMARY': 'Schriftsatz; einreichen'},
        'own-zone@example.org': {'start': '2024-03-07T04:30:00Z', 'zone': 'Kanzlei/Ortszeit Mumbai',
                                 'DTSTART': '20240307T100000'},
    }
    print(json.dumps({'items': items, 'truth': truth, 'calendar': 'Kanzlei "Fristen"'}))


# Definitions Thunderbird may keep for a zone it does not know by name:
# without rules, with names in lower case, with a VALUE parameter in its
# rules, and with a broken END line (one named like a system zone).
RULELESS = 'BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n'
LOWER = ('BEGIN:VTIMEZONE\r\ntzid:Kanzlei/Klein\r\nbegin:STANDARD\r\ndtstart:19700101T000000\r\n'
         'tzoffsetfrom:+0300\r\ntzoffsetto:+0300\r\ntzname:KLN\r\nend:STANDARD\r\nend:VTIMEZONE\r\n')
VALUED = ('BEGIN:VTIMEZONE\r\nTZID:Kanzlei/Wert\r\nBEGIN:STANDARD\r\nDTSTART;VALUE=DATE-TIME:19700101T000000\r\n'
          'TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n')
BROKEN = ('BEGIN:VTIMEZONE\r\nTZID:Kanzlei/Kaputt\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n'
          'TZOFFSETFROM:+0400\r\nTZOFFSETTO:+0400\r\nEND:STANDARD\r\nEND:VTIMEZ\r\n')
BROKEN_BERLIN = BROKEN.replace('Kanzlei/Kaputt', 'Europe/Berlin')
# Zones whose 2026 offsets the system's database gives otherwise than
# 2022's: 09:00 there on these days.
CHANGED_ZONES = [('America/Mexico_City', (2026, 6, 10)), ('America/Ciudad_Juarez', (2026, 3, 10)),
                 ('Africa/Cairo', (2026, 6, 10)), ('America/Nuuk', (2026, 6, 10)),
                 ('America/Asuncion', (2026, 6, 10)), ('Asia/Almaty', (2026, 6, 10))]


def zones(home):
    thunderbird = home + '/.thunderbird'
    profile = thunderbird + '/xyz.default-release'
    os.makedirs(profile + '/calendar-data')
    with open(thunderbird + '/profiles.ini', 'w') as f:
        f.write('[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n')
    with open(profile + '/prefs.js', 'w') as f:
        f.write('user_pref("calendar.registry.c1.name", "Kanzlei");\n'
                'user_pref("calendar.registry.c1.type", "storage");\n'
                'user_pref("calendar.registry.c2.name", "Kanzlei CalDAV");\n'
                'user_pref("calendar.registry.c2.type", "caldav");\n'
                'user_pref("calendar.registry.c2.cache.enabled", true);\n')

    def utc(*args):
        return int(datetime(*args, tzinfo=timezone.utc).timestamp()) * 1000000

    insert = ("INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, event_start_tz, event_end_tz) "
              "VALUES (?, ?, ?, 0, ?, ?, ?, ?)")
    db = sqlite3.connect(profile + '/calendar-data/local.sqlite')
    db.executescript(CALENDAR_SCHEMA)
    events = {}
    # Odd definitions: Thunderbird's own where it reads back whole, else the
    # system's zone of its TZID, else UTC with the definition in the record.
    odd = [('rule-less@example.org', RULELESS, utc(2026, 4, 1, 10), None, '20260401T100000Z'),
           ('lower@example.org', LOWER, utc(2026, 4, 2, 7), 'Kanzlei/Klein', '20260402T100000'),
           ('valued@example.org', VALUED, utc(2026, 4, 3, 8), 'Kanzlei/Wert', '20260403T100000'),
           ('broken@example.org', BROKEN, utc(2026, 4, 4, 6), None, '20260404T060000Z'),
           ('broken-berlin@example.org', BROKEN_BERLIN, utc(2026, 4, 5, 8), 'Europe/Berlin', '20260405T100000')]
    for uid, zone, start, tzid, dtstart in odd:
        db.execute(insert, ('c1', uid, 'Termin ' + uid, start, start + 3600000000, zone, zone))
        events[uid] = {'tzid': tzid, 'DTSTART': dtstart, 'definition': None if tzid else zone,
                       'utc': datetime.fromtimestamp(start // 1000000, timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')}
    for name, day in CHANGED_ZONES:
        uid = 'zone-%s@example.org' % name.replace('/', '-').lower()
        start = int(datetime(*day, 9, tzinfo=zoneinfo.ZoneInfo(name)).timestamp()) * 1000000
        db.execute(insert, ('c1', uid, 'Besprechung ' + name, start, start + 3600000000, name, name))
        events[uid] = {'tzid': name, 'DTSTART': '%04d%02d%02dT090000' % day, 'definition': None,
                       'utc': datetime.fromtimestamp(start // 1000000, timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')}
    db.execute(insert, ('c1', 'plain@example.org', 'Neighbour', utc(2026, 5, 1, 12), utc(2026, 5, 1, 13), 'UTC', 'UTC'))
    events['plain@example.org'] = {'tzid': None, 'DTSTART': '20260501T120000Z', 'definition': None,
                                   'utc': '2026-05-01T12:00:00Z'}
    # Times no DATE-TIME holds: year 12110, year 0, and a rule ending in year 0.
    far = 320000000000 * 1000000
    year_zero = -62154086400 * 1000000  # 0000-06-01T00:00:00Z
    db.execute(insert, ('c1', 'far@example.org', 'Far', far, far + 3600000000, 'UTC', 'UTC'))
    db.execute(insert, ('c1', 'year-zero@example.org', 'Zero', year_zero, year_zero + 3600000000,
                        'Europe/Berlin', 'Europe/Berlin'))
    db.execute(insert, ('c1', 'until-zero@example.org', 'Until', utc(2026, 5, 2, 9), utc(2026, 5, 2, 10), 'UTC', 'UTC'))
    db.execute("INSERT INTO cal_recurrence VALUES ('until-zero@example.org', 'c1', "
               "'RRULE:FREQ=WEEKLY;UNTIL=00000101T000000Z')")
    # An alarm Thunderbird keeps without its END would break the object.
    db.execute(insert, ('c1', 'open-alarm@example.org', 'Alarm', utc(2026, 5, 4, 9), utc(2026, 5, 4, 10), 'UTC', 'UTC'))
    db.execute("INSERT INTO cal_alarms (cal_id, item_id, icalString) VALUES ('c1', 'open-alarm@example.org', "
               "'BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n')")
    db.execute("INSERT INTO cal_todos (cal_id, id, title, flags, todo_due, todo_due_tz) VALUES "
               "('c1', 'task-zero@example.org', 'Zero task', 0, ?, 'UTC')", (year_zero,))
    db.execute("INSERT INTO cal_todos (cal_id, id, title, flags, todo_due, todo_due_tz) VALUES "
               "('c1', 'task@example.org', 'Task', 0, ?, 'UTC')", (utc(2026, 5, 3, 9),))
    db.commit()
    db.close()
    list_id = 'thunderbird/xyz.default-release/c1/'
    refused = {'eventkit:' + list_id + uid: 'EOVERFLOW'
               for uid in ('far@example.org', 'year-zero@example.org', 'until-zero@example.org')}
    refused['eventkit:tasks/' + list_id + 'task-zero@example.org'] = 'EOVERFLOW'
    refused['eventkit:' + list_id + 'open-alarm@example.org'] = 'EBADMSG'

    # A network calendar's copy, in the same tables.
    db = sqlite3.connect(profile + '/calendar-data/cache.sqlite')
    db.executescript(CALENDAR_SCHEMA)
    berlin = zoneinfo.ZoneInfo('Europe/Berlin')
    start = int(datetime(2026, 5, 5, 14, tzinfo=berlin).timestamp()) * 1000000
    db.execute(insert, ('c2', 'caldav@example.org', 'Mandant (CalDAV)', start, start + 3600000000,
                        'Europe/Berlin', 'Europe/Berlin'))
    db.commit()
    db.close()
    network = {'locator': 'eventkit:thunderbird/xyz.default-release/c2/caldav@example.org',
               'calendar': 'Kanzlei CalDAV', 'SUMMARY': 'Mandant (CalDAV)', 'DTSTART': '20260505T140000'}
    print(json.dumps({'events': events, 'refused': refused, 'network': network}))


def allday(home):
    """All-day events as Thunderbird keeps them: floating dates at midnight."""
    thunderbird = home + '/.thunderbird'
    profile = thunderbird + '/xyz.default-release'
    os.makedirs(profile + '/calendar-data')
    with open(thunderbird + '/profiles.ini', 'w') as f:
        f.write('[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n')
    with open(profile + '/prefs.js', 'w') as f:
        f.write('user_pref("calendar.registry.c1.name", "Kanzlei");\n'
                'user_pref("calendar.registry.c1.type", "storage");\n')
    db = sqlite3.connect(profile + '/calendar-data/local.sqlite')
    db.executescript(CALENDAR_SCHEMA)
    insert = ("INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, event_start_tz, event_end_tz) "
              "VALUES ('c1', ?, 'Ganztags', 8, ?, ?, 'floating', 'floating')")
    for first, after in (((2026, 6, 10), (2026, 6, 11)), ((2026, 9, 6), (2026, 9, 7)), ((2026, 4, 4), (2026, 4, 5)),
                         ((2026, 3, 7), (2026, 3, 8))):
        start = int(datetime(*first, tzinfo=timezone.utc).timestamp()) * 1000000
        end = int(datetime(*after, tzinfo=timezone.utc).timestamp()) * 1000000
        db.execute(insert, ('day-%04d-%02d-%02d@example.org' % first, start, end))
    db.commit()
    db.close()


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2])
    elif sys.argv[1] == 'calendar':
        calendar(sys.argv[2])
    elif sys.argv[1] == 'zones':
        zones(sys.argv[2])
    elif sys.argv[1] == 'allday':
        allday(sys.argv[2])
