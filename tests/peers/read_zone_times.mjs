// Reads an iCalendar text on standard input with npm's ical.js, each time
// taken in the zone its own VTIMEZONE defines (registered under its TZID,
// never looked up by name), and prints the DTSTART of each VEVENT in UTC
// ("YYYY-MM-DDTHH:MM:SSZ"), one a line, in order.
import ICAL from 'ical.js';

let data = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { data += chunk; });
process.stdin.on('end', () => {
  const root = new ICAL.Component(ICAL.parse(data));
  for (const zone of root.getAllSubcomponents('vtimezone')) ICAL.TimezoneService.register(zone);
  let out = '';
  for (const event of root.getAllSubcomponents('vevent')) {
    const start = event.getFirstPropertyValue('dtstart');
    const utc = start.convertToZone(ICAL.Timezone.utcTimezone);
    out += `${utc.toString().slice(0, 19)}Z\n`;
  }
  process.stdout.write(out);
});
