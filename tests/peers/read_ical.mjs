// Reads an iCalendar text on standard input with npm's ical.js and prints one
// JSON object per line for each property of the VCALENDAR and of each VEVENT:
// {"path": "VEVENT/SUMMARY", "params": {...}, "values": [...]}, text values
// unescaped, date-times and dates in ical.js's own form ("2024-03-06T23:30:00Z",
// "2024-03-15"), rules as their iCalendar text.
import ICAL from 'ical.js';

// The calendar's name is text (escaped as such), not an unknown value.
ICAL.design.icalendar.property['x-wr-calname'] = { defaultType: 'text' };

let data = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { data += chunk; });
process.stdin.on('end', () => {
  const root = new ICAL.Component(ICAL.parse(data));
  const out = [];
  const dump = (component, prefix) => {
    for (const prop of component.getAllProperties()) {
      const [name, params] = prop.toJSON();
      const values = prop.getValues().map((v) => (typeof v === 'string' ? v : v.toString()));
      out.push(JSON.stringify({ path: `${prefix}/${name.toUpperCase()}`, params, values }));
    }
  };
  dump(root, 'VCALENDAR');
  for (const event of root.getAllSubcomponents('vevent')) dump(event, 'VEVENT');
  process.stdout.write(out.map((line) => `${line}\n`).join(''));
});
