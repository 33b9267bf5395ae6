"""Mail stores of Linux mail clients, written by Python's mailbox module, and a
check of what the collector staged from them, read back by Python's email
package.

  make_mail_stores.py make <root> [thunderbird]
      writes <root>/home (every store, or only a Thunderbird profile) and
      <root>/expected.json: for each message the collector must stage, its
      locator, the file holding its exact bytes and what its record says.
  make_mail_stores.py linked <root>
      writes <root>/home whose stores are reached as their owner keeps them:
      ~/.thunderbird a link to a synced folder in the home, a profile that
      profiles.ini names outside it (IsRelative=0), one it names that is
      gone, ~/Maildir and ~/mbox links, an mbox beginning with blank lines,
      a link cycle, a link into a hard exclusion, (as root) a link owned
      by another user, and account folders that prefs.js places elsewhere; <root>/expected.json also holds the refused entries
      ("errors": locator to errno name).
  make_mail_stores.py big <root>
      writes <root>/home/mbox: a small message, one whose body is a sparse
      hole of 2 GiB, and a small message; prints the expected JSON.
  make_mail_stores.py many <root> <count>
      writes <root>/home/mbox: <count> small messages added one by one by
      the mailbox module.
  make_mail_stores.py verify <expected.json> <staged.json>
      compares the staged messages (locator, staged path, record) with the
      expected ones: identical bytes, and identical headers and addresses as
      the email package reads them.
"""
import email
import email.policy
import hashlib
import json
import mailbox
import os
import re
import shutil
import sys

WINDOW_START = '2020-01-01'


def message(subject, body=b'body\n', date='Tue, 4 Jun 2024 10:00:00 +0000', crlf=False, head=b''):
    text = head + (
        'From: Ann <ann@example.com>\n'
        'To: bob@example.com, "Doe, Cy" <cy@example.com>\n'
        'Cc: dee@example.com\n'
        'Subject: %s\n'
        'Message-ID: <%s@example.com>\n' % (subject, re.sub(r'[^A-Za-z0-9]', '-', subject))).encode()
    if date:
        text += ('Date: %s\n' % date).encode()
    text += b'\n' + body
    return text.replace(b'\n', b'\r\n') if crlf else text


def locator_text(data, separators=b'/'):
    """Bytes as a mail locator writes them: every "%", separator and byte
    that is not part of valid UTF-8 as %XX, all else as it is."""
    out = []
    i = 0
    while i < len(data):
        for n in (4, 3, 2, 1):
            try:
                ch = data[i:i + n].decode('utf-8')
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                break
        else:
            out.append('%%%02X' % data[i])
            i += 1
            continue
        raw = ch.encode()
        out.append('%%%02X' % raw[0] if raw in (b'%',) or raw in [bytes([c]) for c in separators] else ch)
        i += len(raw)
    return ''.join(out)


def mbox_key(staged):
    """An mbox message's key in its locator, from its staged bytes: its
    Message-ID, or a digest of what no client rewrites: its first From, Date
    and Subject and the digest of its body."""
    fields = []
    body = b''
    at = 0
    for line in re.findall(rb'[^\n]*\n|[^\n]+$', staged):
        at += len(line)
        bare = line[:-1] if line.endswith(b'\n') else line
        if bare.endswith(b'\r'):
            bare = bare[:-1]
        if bare == b'':
            body = staged[at:]
            break
        if line[:1] in (b' ', b'\t') and fields:
            fields[-1] += bare
        else:
            fields.append(bare)
    first = {}
    for field in fields:
        if b':' not in field:
            continue
        name, value = field.split(b':', 1)
        name = name.strip(b' \t\r\n').lower()
        if name not in first:
            first[name] = value.strip(b' \t\r\n')
    if first.get(b'message-id'):
        return locator_text(first[b'message-id'])
    parts = b''
    for name in (b'from', b'date', b'subject'):
        text = first.get(name)
        parts += (str(len(text)).encode() if text is not None else b'-') + b':' + (text or b'') + b'\n'
    parts += b'body:' + hashlib.sha256(body).hexdigest().encode() + b'\n'
    return 'no-message-id/' + hashlib.sha256(parts).hexdigest()

class Expected:
    def __init__(self, root):
        self.root = root
        self.messages = {}
        self.mbox_files = {}
        os.makedirs(root + '/expected', exist_ok=True)

    def add(self, locator, data, **record):
        path = '%s/expected/%d.eml' % (self.root, len(self.messages))
        with open(path, 'wb') as f:
            f.write(data)
        self.messages[locator] = {'file': path, 'record': record}

    def add_mbox(self, folder, data, **record):
        """A message of an mbox file, located by its key (the file holds no twins)."""
        self.add(folder + '/' + mbox_key(data), data, **record)

    def mbox(self, path):
        with open(path, 'rb') as f:
            self.mbox_files[path] = hashlib.sha256(f.read()).hexdigest()

    def write(self):
        with open(self.root + '/expected.json', 'w') as f:
            json.dump({'messages': self.messages, 'mbox_files': self.mbox_files}, f, indent=1)


def write_mbox(path, messages, rd=False):
    """Writes the messages with mailbox.mbox, quoted as mboxo (the module's
    own quoting) or as mboxrd (quoted here, the module's quoting off).
    Returns each message's separator offset."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    box = mailbox.mbox(path, create=True)
    if rd:
        box._mangle_from_ = False
    keys = []
    for data in messages:
        stored = data
        if rd:
            envelope = b''
            if stored.startswith(b'From '):
                cut = stored.index(b'\n') + 1
                envelope, stored = stored[:cut], stored[cut:]
            stored = envelope + re.sub(rb'(?m)^(>*From )', rb'>\1', stored)
        keys.append(box.add(stored))
    box.flush()
    box.close()
    box = mailbox.mbox(path, create=False)
    box._generate_toc()
    offsets = [box._toc[k][0] for k in keys]
    box.close()
    return offsets


def stored(data, rd=False):
    """The bytes of a message as write_mbox keeps them, envelope line left
    out: mailbox.mbox quotes a "From " line of the message as ">From "
    (mboxo); mboxrd adds a ">" to every line of ">"s and "From "."""
    data = without_envelope(data)
    if rd:
        return re.sub(rb'(?m)^(>*From )', rb'>\1', data)
    return data.replace(b'\nFrom ', b'\n>From ')


def quoted_lines(data):
    return len(re.findall(rb'(?m)^>+From ', data))


def without_envelope(data):
    return data[data.index(b'\n') + 1:] if data.startswith(b'From ') else data


def make_thunderbird(home, expected):
    profile = home + '/.thunderbird/abc.default-release'
    local = profile + '/Mail/Local Folders'
    tb = 'mail:thunderbird/abc.default-release'
    inbox = [
        message('=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= from Ann'),
        message('From lines', b'From the start\nsaid Ann.\nFrom here on\n \nFrom\n'),
        message('Windows line ends', b'line one\nline two\n', crlf=True),
        message('Too old', date='Mon, 7 Jan 2019 10:00:00 +0000'),
        b'From ann@example.com Mon Jan  1 12:00:00 2018\n' + message('Old envelope', date=None),
        b'From ann@example.com Sat Jun  1 12:00:00 2024\n' + message('Envelope only', date=None),
    ]
    offsets = write_mbox(local + '/Inbox', inbox)
    expected.add_mbox('%s/Mail/Local Folders/Inbox' % tb, inbox[0], subject='Grüße from Ann')
    expected.add_mbox('%s/Mail/Local Folders/Inbox' % tb, stored(inbox[1]), mbox_quoted_lines=2,
                 mbox_variant='unknown')
    expected.add_mbox('%s/Mail/Local Folders/Inbox' % tb, inbox[2])
    expected.add_mbox('%s/Mail/Local Folders/Inbox' % tb, without_envelope(inbox[5]),
                 received='2024-06-01T12:00:00Z')
    expected.mbox(local + '/Inbox')
    with open(local + '/Inbox.msf', 'w') as f:
        f.write('// <!-- <mdb:mork:z v="1.4"/> -->\n< <(a=c)> // (f=iso-8859-1)\n')
    with open(local + '/msgFilterRules.dat', 'w') as f:
        f.write('version="9"\nlogging="no"\n')

    work = [message('Quoted both ways', b'From one\n>From two\n>>From three\n>From\nend\n')]
    offsets = write_mbox(local + '/Inbox.sbd/Work', work, rd=True)
    expected.add_mbox('%s/Mail/Local Folders/Inbox.sbd/Work' % tb, stored(work[0], rd=True),
                 mbox_quoted_lines=quoted_lines(stored(work[0], rd=True)), mbox_variant='unknown')
    expected.mbox(local + '/Inbox.sbd/Work')

    imap = profile + '/ImapMail/imap.example.com'
    multipart = message('Cut short', head=b'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="b1"\n',
                        body=b'--b1\nContent-Type: text/plain\n\npart one\n--b1\nContent-Type: text/plain\n\n'
                             b'part two is long and the file ends inside it\n--b1--\n')
    box = [message('Before the cut'), multipart]
    offsets = write_mbox(imap + '/INBOX', box)
    with open(imap + '/INBOX', 'r+b') as f:
        data = f.read()
        cut = data.index(b'part two is long') + 20
        f.truncate(cut)
        data = data[:cut]
    expected.add_mbox('%s/ImapMail/imap.example.com/INBOX' % tb, box[0])
    expected.add_mbox('%s/ImapMail/imap.example.com/INBOX' % tb,
                 data[data.index(b'\n', offsets[1]) + 1:], mime_truncated=True)
    expected.mbox(imap + '/INBOX')
    with open(imap + '/INBOX.msf', 'w') as f:
        f.write('// <!-- <mdb:mork:z v="1.4"/> -->\n')
    with open(profile + '/key4.db', 'wb') as f:
        f.write(b'SQLite format 3\x00')


def write_maildir(path, messages, folder='', cur=()):
    """Adds the messages with mailbox.Maildir (into "new"); those whose index
    is in `cur` are then moved to "cur" with the Seen flag, as a client does
    once it has shown them. Returns each message's key."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    box = mailbox.Maildir(path, create=True)
    if folder:
        box = box.add_folder(folder)
    keys = []
    for i, data in enumerate(messages):
        key = box.add(data)
        keys.append(key)
        if i in cur:
            base = box._path
            os.rename(base + '/new/' + key, base + '/cur/' + key + ':2,S')
    return keys


def make_maildirs(home, expected):
    evolution = home + '/.local/share/evolution/mail'
    local = [message('Evolution one'), message('Evolution seen')]
    keys = write_maildir(evolution + '/local', local, cur=(1,))
    expected.add('mail:evolution/local/' + keys[0], local[0])
    expected.add('mail:evolution/local/' + keys[1], local[1], maildir_flags='S')
    drafts = [message('Evolution draft', b'From here a draft\n')]
    keys = write_maildir(evolution + '/local', drafts, folder='Drafts')
    expected.add('mail:evolution/local/.Drafts/' + keys[0], drafts[0])

    kmail = home + '/.local/share/local-mail'
    inbox = [message('KMail inbox', crlf=True)]
    keys = write_maildir(kmail + '/inbox', inbox)
    expected.add('mail:kmail/inbox/' + keys[0], inbox[0])
    sub = [message('KMail subfolder')]
    keys = write_maildir(kmail + '/.inbox.directory/sub', sub)
    expected.add('mail:kmail/.inbox.directory/sub/' + keys[0], sub[0])

    maildir = home + '/Maildir'
    mine = [message('Maildir read'), message('Maildir old', date='Tue, 1 Jan 2019 00:00:00 +0000')]
    keys = write_maildir(maildir, mine, cur=(0,))
    # A copy of it in "new" under the same key: a file of its own, so a
    # message of its own. The file with the lower inode keeps the key; the
    # other adds ":" and its inode.
    read = maildir + '/cur/' + keys[0] + ':2,S'
    copy = maildir + '/new/' + keys[0]
    shutil.copy(read, copy)
    read_inode, copy_inode = os.stat(read).st_ino, os.stat(copy).st_ino
    expected.add('mail:maildir/' + keys[0] + ('' if read_inode < copy_inode else ':%d' % read_inode), mine[0],
                 maildir_flags='S')
    expected.add('mail:maildir/' + keys[0] + ('' if copy_inode < read_inode else ':%d' % copy_inode), mine[0])
    sent = [message('Maildir sent')]
    keys = write_maildir(maildir, sent, folder='Sent')
    expected.add('mail:maildir/.Sent/' + keys[0], sent[0])


def make_packaged_thunderbirds(home, expected):
    """Thunderbird installed as a snap and as a flatpak: the same profile
    layout, each under a folder of its own."""
    snap = home + '/snap/thunderbird/common/.thunderbird/snp.default'
    box = [message('Snap inbox')]
    offsets = write_mbox(snap + '/Mail/Local Folders/Inbox', box)
    expected.add_mbox('mail:thunderbird-snap/snp.default/Mail/Local Folders/Inbox', box[0])
    expected.mbox(snap + '/Mail/Local Folders/Inbox')
    flatpak = home + '/.var/app/org.mozilla.Thunderbird/.thunderbird/fp.default-release'
    box = [message('Flatpak IMAP'), message('Flatpak too old', date='Tue, 1 Jan 2019 00:00:00 +0000')]
    offsets = write_mbox(flatpak + '/ImapMail/imap.example.org/INBOX', box)
    expected.add_mbox('mail:thunderbird-flatpak/fp.default-release/ImapMail/imap.example.org/INBOX',
                 box[0])
    expected.mbox(flatpak + '/ImapMail/imap.example.org/INBOX')


def cache_message(folder, bucket, uid, data):
    os.makedirs('%s/cur/%s' % (folder, bucket), exist_ok=True)
    with open('%s/cur/%s/%s' % (folder, bucket, uid), 'wb') as f:
        f.write(data)


def make_evolution_cache(home, expected):
    """Evolution's cache of an IMAP account: each folder's messages are whole
    files below its "cur" folder, spread over subfolders by a hash of their
    IMAP uid; the account's index and a half-fetched message in "tmp" are no
    messages. One cached message is also in Evolution's local folder."""
    account = home + '/.cache/evolution/mail/1700000000.4242.1@host'
    cache = 'mail:evolution-cache/1700000000.4242.1@host'
    inbox = account + '/folders/INBOX'
    cached = [message('Cached one', crlf=True), message('Evolution one'),
              message('Cached too old', date='Tue, 1 Jan 2019 00:00:00 +0000')]
    cache_message(inbox, '1f', '101', cached[0])
    expected.add(cache + '/folders/INBOX/1f/101', cached[0])
    cache_message(inbox, '3a', '102', cached[1])
    expected.add(cache + '/folders/INBOX/3a/102', cached[1])
    cache_message(inbox, '3a', '103', cached[2])
    os.makedirs(inbox + '/tmp', exist_ok=True)
    with open(inbox + '/tmp/104', 'wb') as f:
        f.write(message('Half fetched')[:40])
    sub = account + '/folders/INBOX/subfolders/Court'
    court = [message('Cached in a subfolder', b'From the court\n')]
    cache_message(sub, '0c', '7', court[0])
    expected.add(cache + '/folders/INBOX/subfolders/Court/0c/7', court[0])
    with open(account + '/folders.db', 'wb') as f:
        f.write(b'SQLite format 3\x00')
    with open(inbox + '/cmeta', 'wb') as f:
        f.write(b'From here on no message\n')


def make_home_mbox(home, expected):
    messages = [message('Plain one'),
                b'this line is no header\n' + message('Headless'),
                message('After the bad one')]
    offsets = write_mbox(home + '/mbox', messages)
    expected.add_mbox('mail:mbox', messages[0])
    expected.add_mbox('mail:mbox', messages[1], mime_malformed=True)
    expected.add_mbox('mail:mbox', messages[2])
    expected.mbox(home + '/mbox')


def make(root, only_thunderbird):
    home = root + '/home'
    expected = Expected(root)
    make_thunderbird(home, expected)
    if not only_thunderbird:
        make_packaged_thunderbirds(home, expected)
        make_maildirs(home, expected)
        make_evolution_cache(home, expected)
        make_home_mbox(home, expected)
    expected.write()


def make_linked(root):
    """Stores reached through links and a moved profile (see the usage)."""
    home = root + '/home'
    expected = Expected(root)
    errors = {}
    os.makedirs(home, exist_ok=True)

    # ~/.thunderbird is a link to a synced copy in the home.
    synced = home + '/Sync/thunderbird'
    os.makedirs(synced)
    os.symlink(synced, home + '/.thunderbird')
    moved = root + '/disk/profiles/moved.default'
    with open(synced + '/profiles.ini', 'w') as f:
        f.write('[General]\nStartWithLastProfile=1\n\n'
                '[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\nDefault=1\n\n'
                '[Profile1]\nName=moved\nIsRelative=0\nPath=%s\n\n'
                '[Profile2]\nName=gone\nIsRelative=0\nPath=%s/disk/profiles/gone.default\n\n'
                '[InstallFDC34C9F024745EB]\nDefault=abc.default\nLocked=1\n' % (moved, root))
    errors[root + '/disk/profiles/gone.default'] = 'ENOENT'
    tb = 'mail:thunderbird/abc.default'
    local = synced + '/abc.default/Mail/Local Folders'
    inbox = [message('Synced inbox'), message('Synced quoted', b'From the start\n')]
    offsets = write_mbox(local + '/Inbox', inbox)
    expected.add_mbox('%s/Mail/Local Folders/Inbox' % tb, stored(inbox[0]), mbox_variant='unknown')
    expected.add_mbox('%s/Mail/Local Folders/Inbox' % tb, stored(inbox[1]), mbox_variant='unknown',
                 mbox_quoted_lines=1)
    # An mbox that begins with blank lines.
    blank = [message('After a blank line'), message('Second after the blank')]
    offsets = write_mbox(root + '/blank.mbox', blank)
    with open(root + '/blank.mbox', 'rb') as f:
        data = f.read()
    with open(local + '/Blank', 'wb') as f:
        f.write(b'\n\r\n' + data)
    for offset, data in zip(offsets, blank):
        expected.add_mbox('%s/Mail/Local Folders/Blank' % tb, stored(data), mbox_variant='unknown')
    # A folder linked to one above it, and a link into the SSH keys.
    os.symlink('..', local + '/Loop')
    errors[home + '/.thunderbird/abc.default/Mail/Local Folders/Loop'] = 'ELOOP'
    os.makedirs(home + '/.ssh')
    with open(home + '/.ssh/config', 'w') as f:
        f.write('From here on nothing is mail\n')
    os.symlink(home + '/.ssh', local + '/Keys')
    if os.geteuid() == 0:
        # A link that another user put in the store is not followed.
        other = root + '/other.mbox'
        write_mbox(other, [message('Not the custodian\'s')])
        os.symlink(other, local + '/Planted')
        os.lchown(local + '/Planted', 65534, 65534)
        errors[home + '/.thunderbird/abc.default/Mail/Local Folders/Planted'] = 'EPERM'

    # Accounts whose folders prefs.js places outside the profile (one moved
    # to another disk, one gone), and one kept inside it.
    with open(synced + '/abc.default/prefs.js', 'w') as f:
        f.write('// Mozilla User Preferences\n'
                'user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");\n'
                'user_pref("mail.server.server1.directory", "%s/Mail/Local Folders");\n'
                'user_pref("mail.server.server2.directory", "%s/disk/Archive \\"2019\\"");\n'
                'user_pref("mail.server.server3.directory", "%s/disk/Gone");\n'
                'user_pref("mail.server.server2.name", "Archive");\n' % (synced + '/abc.default', root, root))
    errors[root + '/disk/Gone'] = 'ENOENT'
    box = [message('Archived elsewhere')]
    offsets = write_mbox(root + '/disk/Archive "2019"/Inbox', box)
    expected.add_mbox('mail:thunderbird/Archive "2019"/Inbox', stored(box[0]), mbox_variant='unknown')

    # The profile that profiles.ini names outside the home.
    box = [message('Moved profile')]
    offsets = write_mbox(moved + '/Mail/Local Folders/Inbox', box)
    expected.add_mbox('mail:thunderbird/moved.default/Mail/Local Folders/Inbox', stored(box[0]),
                 mbox_variant='unknown')

    # ~/Maildir a link to a folder in the home, ~/mbox one to a file elsewhere.
    mine = [message('Linked Maildir')]
    keys = write_maildir(home + '/Documents/Mail/Maildir', mine)
    os.symlink('Documents/Mail/Maildir', home + '/Maildir')
    expected.add('mail:maildir/' + keys[0], mine[0])
    box = [message('Linked mbox one'), message('Linked mbox two')]
    offsets = write_mbox(root + '/disk/mbox', box)
    os.symlink(root + '/disk/mbox', home + '/mbox')
    for offset, data in zip(offsets, box):
        expected.add_mbox('mail:mbox', stored(data), mbox_variant='unknown')

    expected.write()
    with open(root + '/expected.json') as f:
        written = json.load(f)
    written['errors'] = errors
    with open(root + '/expected.json', 'w') as f:
        json.dump(written, f, indent=1)


def big(root):
    home = root + '/home'
    os.makedirs(home, exist_ok=True)
    path = home + '/mbox'
    hole = 2 * 1024 ** 3
    small = message('Small before')
    after = message('Small after')
    head = message('Huge', body=b'')
    with open(path, 'wb') as f:
        f.write(b'From a@example.com Tue Jun  4 10:00:00 2024\n' + small + b'\n')
        big_at = f.tell()
        f.write(b'From a@example.com Tue Jun  4 10:00:00 2024\n' + head)
        f.seek(hole, os.SEEK_CUR)
        f.write(b'\nend of the huge one\n\n')
        after_at = f.tell()
        f.write(b'From a@example.com Tue Jun  4 10:00:00 2024\n' + after + b'\n')
    # The huge message's digest, read from the file a chunk at a time.
    digest = hashlib.sha256()
    start = big_at + len(b'From a@example.com Tue Jun  4 10:00:00 2024\n')
    length = after_at - 1 - start
    with open(path, 'rb') as f:
        f.seek(start)
        left = length
        while left:
            chunk = f.read(min(left, 1 << 20))
            digest.update(chunk)
            left -= len(chunk)
    print(json.dumps({'small': {'locator': 'mail:mbox/' + mbox_key(small), 'bytes': small.decode()},
                      'after': {'locator': 'mail:mbox/' + mbox_key(after), 'bytes': after.decode()},
                      'huge': {'locator': 'mail:mbox/' + mbox_key(head), 'size': length, 'sha256': digest.hexdigest()}}))


def many(root, count):
    home = root + '/home'
    os.makedirs(home, exist_ok=True)
    box = mailbox.mbox(home + '/mbox', create=True)
    box.lock()
    for i in range(count):
        box.add(message('Message %d' % i, body=b'line of message %d\n' % i))
    box.flush()
    box.unlock()


def addresses(header):
    return [a.addr_spec for a in header.addresses] if header is not None else []


def verify(expected_path, staged_path):
    with open(expected_path) as f:
        expected = json.load(f)['messages']
    with open(staged_path) as f:
        staged = json.load(f)
    problems = []
    seen = {s['locator'] for s in staged}
    for locator in sorted(set(expected) - seen):
        problems.append('not staged: ' + locator)
    for locator in sorted(seen - set(expected)):
        problems.append('staged but not expected: ' + locator)
    for s in staged:
        want = expected.get(s['locator'])
        if want is None:
            continue
        with open(want['file'], 'rb') as f:
            original = f.read()
        with open(s['staged'], 'rb') as f:
            got = f.read()
        if got != original:
            problems.append('%s: bytes differ: %r != %r' % (s['locator'], got[:300], original[:300]))
            continue
        parsed = email.message_from_bytes(got, policy=email.policy.default)
        source = email.message_from_bytes(original, policy=email.policy.default)
        if parsed.items() != source.items():
            problems.append('%s: headers differ' % s['locator'])
        record = s['record']
        if record.get('mime_malformed'):
            # The email package stops at the first line that is no header;
            # the collector's reader skips it, as it skips any such line.
            parsed = email.message_from_bytes(got.split(b'\n', 1)[1], policy=email.policy.default)
        if parsed['subject'] is not None and record.get('subject') != str(parsed['subject']):
            problems.append('%s: subject %r, email reads %r' % (s['locator'], record.get('subject'),
                                                               str(parsed['subject'])))
        for name in ('from', 'to', 'cc'):
            if record.get(name) != addresses(parsed[name]):
                problems.append('%s: %s %r, email reads %r' % (s['locator'], name, record.get(name),
                                                              addresses(parsed[name])))
        if record.get('message_id') != (str(parsed['message-id']) if parsed['message-id'] else None):
            problems.append('%s: message id %r' % (s['locator'], record.get('message_id')))
        for key, value in want['record'].items():
            if key == 'received':
                if s.get('received') != value:
                    problems.append('%s: received %r, not %r' % (s['locator'], s.get('received'), value))
            elif key != 'subject' and record.get(key) != value:
                problems.append('%s: %s %r, not %r' % (s['locator'], key, record.get(key), value))
        if 'subject' in want['record'] and record.get('subject') != want['record']['subject']:
            problems.append('%s: subject %r' % (s['locator'], record.get('subject')))
    for p in problems:
        print(p)
    print('%d staged, %d expected, %d problems' % (len(staged), len(expected), len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == 'thunderbird')
    elif sys.argv[1] == 'linked':
        make_linked(sys.argv[2])
    elif sys.argv[1] == 'big':
        big(sys.argv[2])
    elif sys.argv[1] == 'many':
        many(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == 'verify':
        sys.exit(verify(sys.argv[2], sys.argv[3]))
