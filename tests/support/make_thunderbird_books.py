"""Thunderbird's own address books, written with Python's sqlite3 in the
layout Thunderbird keeps (a "properties" table of card, name and value; the
whole vCard of a card under "_vCard" since Thunderbird 102, older cards
with their properties only).

  make_thunderbird_books.py make <home>
      writes <home>/.thunderbird with a profile holding abook.sqlite and
      history.sqlite, and prints for each card its identifier as the
      collector names it ("thunderbird/<profile>/<file>/<uid>") with the
      vCard Thunderbird keeps (null when none) and its display name
      ("cards"), and the local calendar it writes beside them with its
      SHA-256 ("calendar").
"""
import hashlib
import json
import os
import sqlite3
import sys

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


def book(path, cards):
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    for uid, properties in cards:
        for name, value in properties.items():
            db.execute('INSERT INTO properties VALUES (?, ?, ?)', (uid, name, value))
    db.commit()
    db.close()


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
          'BirthYear': '1940', 'BirthMonth': '11', 'BirthDay': '27'}),
    ]
    book(profile + '/abook.sqlite', personal)
    collected = [('0f7a3c2e-0000-4000-8000-000000000003',
                  {'_vCard': LIST_MEMBER, 'DisplayName': 'Court clerk', 'PrimaryEmail': 'clerk@court.example'})]
    book(profile + '/history.sqlite', collected)
    for name, cards in (('abook.sqlite', personal), ('history.sqlite', collected)):
        for uid, properties in cards:
            out['thunderbird/xyz.default-release/%s/%s' % (name, uid)] = {
                'vcard': properties.get('_vCard'), 'fn': properties['DisplayName'],
                'email': properties['PrimaryEmail']}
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
    db.execute("INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, event_start_tz, "
               "event_end_tz) VALUES ('c1', 'weekly@example.org', 'Weekly hearing', 16, 1709301600000000, "
               "1709305200000000, 'America/New_York', 'America/New_York')")
    db.execute("INSERT INTO cal_recurrence VALUES ('weekly@example.org', 'c1', 'RRULE:FREQ=WEEKLY;COUNT=8')")
    db.commit()
    db.close()
    with open(calendar, 'rb') as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(json.dumps({'cards': out, 'calendar': {'path': calendar, 'sha256': digest}}))


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2])
