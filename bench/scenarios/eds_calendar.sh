#!/usr/bin/env bash
# A calendar pass over a large local Evolution calendar (EDS_CALENDAR_EVENTS
# events, default 20,000 and then 100,000, about 9 and 47 MB: single events
# with a zone, attendees and a description, one in ten a weekly series with an
# edited occurrence), as whole processes, paired runs (bench/paired.py):
#   - ours: bench_eds_calendar starts a private Evolution Data Server over a
#     home whose one calendar is the file and runs the calendar source over
#     2000 to 2027 (every object read from the file, its window decided,
#     staged as stored, hashed);
#   - baseline: python3-icalendar reading the file and writing every object
#     (a UID's parts together) to a file of its own in a VCALENDAR.
# Reported: wall, CPU and the peak RSS of the largest process (paired.py);
# ours also prints the pass's own time per entry and peak RSS, and where the
# memory goes as the pass asks the store. The file is read one object at a
# time; the same file with a component other than a calendar before it (a
# layout once parsed whole) is measured too ("read whole"). With EDS_CALENDAR_HEAPTRACK=1
# one pass of each size also runs under heaptrack, which names the largest
# holders of the heap at its peak.
set -euo pipefail
echo "eds_calendar: load average $(cut -d' ' -f1-3 /proc/loadavg)"
build=${ORVO_BENCH_BUILD:?set ORVO_BENCH_BUILD to the benchmark build folder}
here=$(cd "$(dirname "$0")/../.." && pwd)
runs=${ORVO_BENCH_RUNS:-5}
sizes=${EDS_CALENDAR_EVENTS:-20000 100000}
exe=$(find "$build" -type f -name bench_eds_calendar -perm -u+x | head -n1)
[ -n "$exe" ] || { echo "bench_eds_calendar not built in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/split.py" <<'PY'
import os, sys
from icalendar import Calendar
with open(sys.argv[1], "rb") as f:
    calendar = Calendar.from_ical(f.read())
objects = {}
for event in calendar.walk("VEVENT"):
    objects.setdefault(str(event.get("UID")), []).append(event)
os.makedirs(sys.argv[2], exist_ok=True)
for n, parts in enumerate(objects.values()):
    out = Calendar()
    out.add("VERSION", "2.0")
    for part in parts:
        out.add_component(part)
    with open("%s/%d.ics" % (sys.argv[2], n), "wb") as f:
        f.write(out.to_ical())
print("python3-icalendar %d objects" % len(objects))
PY

for events in $sizes; do
file="$work/calendar-$events.ics"
/usr/bin/python3 - "$file" "$events" <<'PY'
import random, sys
rng = random.Random(11)
words = ("hearing deposition filing review call meeting court exhibit draft client matter budget board "
         "deadline schedule memo caf\u00e9 r\u00e9sum\u00e9").split()
def text(n):
    return " ".join(rng.choice(words) for _ in range(n))
out = ["BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n",
       "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
       "TZNAME:EDT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
       "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nDTSTART:19701101T020000\r\n"
       "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"]
for i in range(int(sys.argv[2])):
    year = 2001 + i % 26
    month = 1 + rng.randrange(12)
    day = 1 + rng.randrange(28)
    hour = 8 + rng.randrange(10)
    start = "%04d%02d%02dT%02d0000" % (year, month, day, hour)
    end = "%04d%02d%02dT%02d3000" % (year, month, day, hour)
    body = ("BEGIN:VEVENT\r\nUID:event-%d@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
            "DTSTART;TZID=America/New_York:%s\r\nDTEND;TZID=America/New_York:%s\r\n"
            "SUMMARY:%s\r\nLOCATION:Room %d\r\nDESCRIPTION:%s\r\n"
            "ORGANIZER;CN=Ann:mailto:ann@example.org\r\n"
            "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
            % (i, start, end, text(4), i % 40, text(12)))
    if i % 10 == 0:
        out.append(body + "RRULE:FREQ=WEEKLY;COUNT=10\r\nEND:VEVENT\r\n")
        out.append("BEGIN:VEVENT\r\nUID:event-%d@example.org\r\nRECURRENCE-ID;TZID=America/New_York:%s\r\n"
                   "DTSTART;TZID=America/New_York:%s\r\nDTEND;TZID=America/New_York:%s\r\nSUMMARY:moved\r\n"
                   "END:VEVENT\r\n" % (i, start, end, end))
    else:
        out.append(body + "END:VEVENT\r\n")
out.append("END:VCALENDAR\r\n")
with open(sys.argv[1], "w") as f:
    f.write("".join(out))
PY
ls -l "$file"
# The same calendar with a component other than a calendar before it (the
# layout that was parsed whole; after it, the file would not end a calendar
# and the pass would refuse it as a writer's half).
whole="$work/whole-$events.ics"
{ printf 'BEGIN:X-BENCH\r\nEND:X-BENCH\r\n'; cat "$file"; } > "$whole"

# The counts and where the memory goes, once, on each side.
"$exe" "$file" "$work/staging"
rm -rf "$work/staging"
"$exe" "$whole" "$work/staging" | tail -n 1 | sed "s/^orvo/orvo, a component before the calendar:/"
rm -rf "$work/staging"
/usr/bin/python3 "$work/split.py" "$file" "$work/files"
rm -rf "$work/files"
if [ "${EDS_CALENDAR_HEAPTRACK:-0}" = 1 ] && command -v heaptrack >/dev/null; then
  for f in "$file" "$whole"; do
    heaptrack -o "$work/heap" "$exe" "$f" "$work/staging" >/dev/null 2>&1
    rm -rf "$work/staging"
    echo "heaptrack, $(basename "$f"): the largest holders at the heap's peak"
    heaptrack_print -f "$work"/heap.* -p -n 8 -s 0 -a 0 -T 0 2>/dev/null |
      awk '/^PEAK MEMORY CONSUMERS/ { on = 1 } on && /peak memory consumed/ { print; getline; print } /^MOST TEMPORARY/ { on = 0 }' | head -n 16
    heaptrack_print -f "$work"/heap.* -a 0 -T 0 -p 0 2>/dev/null | grep -E '^peak heap memory consumption|^peak RSS'
    rm -f "$work"/heap.*
  done
fi

python3 "$here/bench/paired.py" --name "EDS calendar pass, $events events" --runs "$runs" \
  --base-name "python3-icalendar, a file per object" \
  --prepare "rm -rf $work/staging $work/files" \
  --ours "$exe $file $work/staging > /dev/null" \
  --base "/usr/bin/python3 $work/split.py $file $work/files > /dev/null"
python3 "$here/bench/paired.py" --name "EDS calendar pass, $events events, a component before the calendar" --runs "$runs" \
  --base-name "python3-icalendar, a file per object" \
  --prepare "rm -rf $work/staging $work/files" \
  --ours "$exe $whole $work/staging > /dev/null" \
  --base "/usr/bin/python3 $work/split.py $file $work/files > /dev/null"
done
echo "eds_calendar: load average $(cut -d' ' -f1-3 /proc/loadavg)"
