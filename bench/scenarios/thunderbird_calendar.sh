#!/usr/bin/env bash
# A calendar pass over a home whose Thunderbird profile keeps one local
# calendar of THUNDERBIRD_CALENDAR_EVENTS events (default 20,000, 50,000 and
# 100,000) in the tables Thunderbird keeps: each event with a zone, a
# description and a location, every third with an organizer and an attendee
# and an alarm, one in ten a weekly series with an edited occurrence.
# bench_thunderbird_calendar runs the calendar source over 2000 to 2027
# (every event rendered, staged and hashed, each batch dropped once handed
# on); reported: its entries, time per entry and peak RSS, the best of
# ORVO_BENCH_RUNS runs (default 3).
set -euo pipefail
echo "thunderbird_calendar: load average $(cut -d' ' -f1-3 /proc/loadavg)"
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
runs=${ORVO_BENCH_RUNS:-3}
sizes=${THUNDERBIRD_CALENDAR_EVENTS:-20000 50000 100000}
exe=$(find "$build" -type f -name bench_thunderbird_calendar -perm -u+x | head -n1)
[ -n "$exe" ] || { echo "bench_thunderbird_calendar not built in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/make.py" <<'PY'
import os, sqlite3, sys
sys.path.insert(0, sys.argv[3])
from make_thunderbird_books import CALENDAR_SCHEMA
home, events = sys.argv[1], int(sys.argv[2])
profile = home + '/.thunderbird/xyz.default-release'
os.makedirs(profile + '/calendar-data')
with open(home + '/.thunderbird/profiles.ini', 'w') as f:
    f.write('[Profile0]\nName=default-release\nIsRelative=1\nPath=xyz.default-release\nDefault=1\n')
with open(profile + '/prefs.js', 'w') as f:
    f.write('user_pref("calendar.registry.c1.name", "Kanzlei");\nuser_pref("calendar.registry.c1.type", "storage");\n')
db = sqlite3.connect(profile + '/calendar-data/local.sqlite')
db.executescript(CALENDAR_SCHEMA)
base = 1_704_096_000_000_000  # 2024-01-01T08:00:00Z
hour = 3_600_000_000
for n in range(events):
    uid = 'event-%06d@example.org' % n
    start = base + (n % 8760) * hour
    db.execute("INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, event_start_tz, "
               "event_end_tz, event_stamp, time_created, last_modified) VALUES ('c1', ?, ?, 4, ?, ?, "
               "'Europe/Berlin', 'Europe/Berlin', ?, ?, ?)",
               (uid, 'Termin %d mit Mandant' % n, start, start + hour, base, base, base))
    db.execute("INSERT INTO cal_properties (item_id, key, value, cal_id) VALUES (?, 'DESCRIPTION', ?, 'c1')",
               (uid, 'Akte %d: Vergleich; Kosten, Fristen und Anlagen zur Besprechung' % n))
    db.execute("INSERT INTO cal_properties (item_id, key, value, cal_id) VALUES (?, 'LOCATION', ?, 'c1')",
               (uid, 'Raum %d' % (n % 40)))
    if n % 3 == 0:
        for line in ('ORGANIZER;CN=Dr. Weber:mailto:weber@kanzlei.example',
                     'ATTENDEE;CN=Mandant %d;PARTSTAT=ACCEPTED:mailto:m%d@example.de' % (n, n)):
            db.execute("INSERT INTO cal_attendees (item_id, cal_id, icalString) VALUES (?, 'c1', ?)", (uid, line))
        db.execute("INSERT INTO cal_alarms (cal_id, item_id, icalString) VALUES ('c1', ?, "
                   "'BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Termin\r\nEND:VALARM\r\n')", (uid,))
    if n % 10 == 0:
        db.execute("INSERT INTO cal_recurrence VALUES (?, 'c1', 'RRULE:FREQ=WEEKLY;COUNT=10')", (uid,))
        db.execute("INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, event_start_tz, "
                   "event_end_tz, recurrence_id, recurrence_id_tz) VALUES ('c1', ?, ?, 4, ?, ?, 'Europe/Berlin', "
                   "'Europe/Berlin', ?, 'Europe/Berlin')",
                   (uid, 'Verschoben', start + 7 * 24 * hour + hour, start + 7 * 24 * hour + 2 * hour,
                    start + 7 * 24 * hour))
db.commit()
db.close()
PY
for size in $sizes; do
  rm -rf "$work/home"
  python3 "$work/make.py" "$work/home" "$size" "$here/tests/support"
  echo "$size events (calendar file $(du -m "$work/home/.thunderbird/xyz.default-release/calendar-data/local.sqlite" | cut -f1) MB):"
  for _ in $(seq "$runs"); do
    rm -rf "$work/staging"
    line=$("$exe" "$work/home" "$work/staging")
    echo "  $line"
  done
done
