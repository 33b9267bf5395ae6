#!/usr/bin/env python3
"""Builds a custodian home for the personal-data sources with Python's own
sqlite3 and zipfile, independent of the collector's code:

  <home>/Library/Messages/chat.db   a Messages database (tables and columns as
                                    the chosen variant leaves them), with
                                    attachment files under the home
  <export>                          a WhatsApp chat export (with --export)
  <home>/Library/Mail               a Mail folder: two .emlx messages with
                                    plistlib trailers (XML and binary), an
                                    attachment and an Envelope Index (with
                                    --mail)
  <home>/Library/Group Containers/group.com.apple.notes/NoteStore.sqlite
                                    a Notes database (with --notes)

and prints, for each message, the row document that the collector must derive
from it (canonical JSON: sorted keys, no blanks), as one JSON object keyed by
row id. Texts of archived bodies are the ones this script archived.

  make_sources_home.py --home H [--variant V] [--wal] [--export PATH] [--mail]
                       [--notes]

Variants: full (default), no-attributed-body (the message table lacks the
column), no-handle (no handle table), no-chat (no chat tables), no-attachments
(no attachment tables).
"""
import argparse
import hashlib
import json
import os
import sqlite3
import struct
import sys
import zipfile

NEW, NIL, END = 0x84, 0x85, 0x86


def ts_int(n):
    if 0 <= n < 0x80 or -110 <= n < 0:
        return struct.pack("<b", n)
    if -32768 <= n < 32768:
        return bytes([0x81]) + struct.pack("<h", n)
    return bytes([0x82]) + struct.pack("<i", n)


def ts_new_string(s):
    raw = s.encode()
    return bytes([NEW]) + ts_int(len(raw)) + raw


def attributed_body(text, extra_class=None):
    """An NSAttributedString archive of the text, as NSArchiver lays it out:
    shared strings and objects introduced with 0x84, referenced from 0x92."""
    strings, objects = [], []

    def string(s):
        if s in strings:
            return bytes([0x92 + strings.index(s)])
        strings.append(s)
        return ts_new_string(s)

    def cls(name, chain):
        # A new class with its superclass chain, ending in nil or a reference.
        key = ("class", name)
        if key in objects:
            return bytes([0x92 + objects.index(key)])
        objects.append(key)
        out = bytes([NEW]) + string(name) + ts_int(0 if name != "NSString" else 1)
        return out + (cls(chain[0], chain[1:]) if chain else bytes([NIL]))

    def obj(name, chain, body):
        # body: a function that writes the contents once the class is written,
        # so that strings and objects are numbered in stream order.
        objects.append(("object", len(objects)))
        head = bytes([NEW]) + cls(name, chain)
        return head + body() + bytes([END])

    out = bytes([4, 11]) + b"streamtyped" + ts_int(1000)
    out += string("@")
    raw = text.encode()

    def string_body():
        return string("+") + ts_int(len(raw)) + raw

    def dictionary_body():
        out = string("i") + ts_int(1)
        out += string("@") + obj("NSString", ["NSObject"], lambda: string("+") + ts_int(4) + b"part")
        out += string("@") + obj(extra_class or "NSNumber", ["NSObject"], lambda: string("i") + ts_int(1))
        return out

    def root_body():
        out = string("@") + obj("NSString", ["NSObject"], string_body)
        out += string("iI") + ts_int(1) + ts_int(len(text.encode("utf-16-le")) // 2)
        out += string("@") + obj("NSDictionary", ["NSObject"], dictionary_body)
        return out

    out += obj("NSAttributedString", ["NSObject"], root_body)
    return out


MESSAGES = [
    # rowid, guid, text, body text (None: no body), body class, service, handle, date, read, delivered, from me, chats
    (1, "m-1", "Hello", None, None, "iMessage", 1, 700000000, 700000050, 0, 0, [1]),
    (2, "m-2", None, "Archived body \u00e9\u00e0", None, "iMessage", 2, 700000000 * 10**9 + 5, 0,
     700000100 * 10**9, 1, [2, 1]),
    (3, "m-3", "", "Ignored body", None, "SMS", None, 0, 0, 0, 1, []),
    (4, "m-4", None, "Run text", "IMPrivateAttr", "iMessage", 1, -1, 0, 0, 0, [2]),
    (5, "m-5", None, None, None, None, None, 10**12, 0, 0, 0, []),
]
HANDLES = [(1, "+15551230001"), (2, "alice@example.com")]
CHATS = [(1, "chat-guid-1", "chat-one"), (2, "chat-guid-2", "chat-two")]
# rowid, guid, filename (relative to the home after "~/", or absolute), mime, transfer name, bytes, created, message
ATTACHMENTS = [
    (11, "a-11", "~/Library/Messages/Attachments/11/photo.jpg", "image/jpeg", "photo.jpg", 5, 0, 2),
    (12, "a-12", None, "image/heic", "lost.heic", 9, 0, 2),
    (13, "a-13", "~/.ssh/id_ed25519", None, "key", 3, 0, 1),
    (14, "a-14", "~/Library/Messages/Attachments/14/missing.pdf", "application/pdf", None, 0, 0, 1),
]


def build(home, variant, wal):
    folder = os.path.join(home, "Library", "Messages")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "chat.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    db = sqlite3.connect(path)
    if wal:
        db.execute("PRAGMA journal_mode=WAL")
    body_column = "" if variant == "no-attributed-body" else "attributedBody BLOB, "
    db.execute("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, text TEXT, " + body_column +
               "service TEXT, handle_id INTEGER, date INTEGER, date_read INTEGER, date_delivered INTEGER, "
               "is_from_me INTEGER)")
    if variant != "no-handle":
        db.execute("CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT)")
        db.executemany("INSERT INTO handle VALUES (?, ?)", HANDLES)
    if variant != "no-chat":
        db.execute("CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT, chat_identifier TEXT)")
        db.execute("CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER)")
        db.executemany("INSERT INTO chat VALUES (?, ?, ?)", CHATS)
    if variant != "no-attachments":
        db.execute("CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, guid TEXT, filename TEXT, mime_type TEXT, "
                   "transfer_name TEXT, total_bytes INTEGER, created_date INTEGER)")
        db.execute("CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER)")
    for (rowid, guid, text, body, body_class, service, handle, date, read, delivered, me, chats) in MESSAGES:
        blob = attributed_body(body, body_class) if body is not None else None
        if variant == "no-attributed-body":
            db.execute("INSERT INTO message VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       (rowid, guid, text, service, handle, date, read, delivered, me))
        else:
            db.execute("INSERT INTO message VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       (rowid, guid, text, blob, service, handle, date, read, delivered, me))
        if variant != "no-chat":
            for chat in chats:
                db.execute("INSERT INTO chat_message_join VALUES (?, ?)", (chat, rowid))
    if variant != "no-attachments":
        for (rowid, guid, filename, mime, transfer, size, created, message) in ATTACHMENTS:
            db.execute("INSERT INTO attachment VALUES (?, ?, ?, ?, ?, ?, ?)",
                       (rowid, guid, filename, mime, transfer, size, created))
            db.execute("INSERT INTO message_attachment_join VALUES (?, ?)", (message, rowid))
    db.commit()
    db.close()
    os.chmod(path, 0o600)

    photo = os.path.join(home, "Library", "Messages", "Attachments", "11", "photo.jpg")
    os.makedirs(os.path.dirname(photo), exist_ok=True)
    with open(photo, "wb") as f:
        f.write(b"\xff\xd8\xff\xe0J")
    key = os.path.join(home, ".ssh", "id_ed25519")
    os.makedirs(os.path.dirname(key), exist_ok=True)
    with open(key, "wb") as f:
        f.write(b"key")
    return path


def expected(variant):
    handles = dict(HANDLES) if variant != "no-handle" else {}
    chats = {c[0]: c for c in CHATS} if variant != "no-chat" else {}
    documents = {}
    for (rowid, guid, text, body, body_class, service, handle, date, read, delivered, me, chat_ids) in MESSAGES:
        blob = attributed_body(body, body_class) if body is not None and variant != "no-attributed-body" else None
        doc_text, source, decoder = text, ("text" if text is not None else None), None
        if blob is not None:
            decoder = "typedstream_run" if body_class else "nsunarchiver"
            if doc_text is None:
                doc_text, source = body, "attributed_body"
        chat = chats.get(min(chat_ids)) if chat_ids and chats else None
        guids = [] if variant == "no-attachments" else [a[1] for a in ATTACHMENTS if a[7] == rowid]
        documents[str(rowid)] = {
            "spec": "quintar-imessage-row/1",
            "rowid": rowid,
            "guid": guid,
            "text": doc_text,
            "text_source": source,
            "attributed_body_sha256": hashlib.sha256(blob).hexdigest() if blob is not None else None,
            "attributed_body_decoder": decoder,
            "service": service,
            "handle": handles.get(handle),
            "is_from_me": bool(me),
            "chat_guid": chat[1] if chat else None,
            "chat_identifier": chat[2] if chat else None,
            "date": str(date),
            "date_read": str(read),
            "date_delivered": str(delivered),
            "attachment_guids": guids,
        }
    return {k: json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            for k, v in documents.items()}


def export(path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    chat = ("[08/03/2023, 20:26:40] Alice: Hello there\r\n"
            "[08/03/2023, 20:27:02] Bob: <attached: 00000001-PHOTO-2023-03-08-20-27-02.jpg>\r\n"
            "[08/03/2023, 20:28:10] Alice: Bye\r\n")
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("_chat.txt", chat)
        z.writestr("00000001-PHOTO-2023-03-08-20-27-02.jpg", b"\xff\xd8\xff\xe0photo")


def mail(home):
    import plistlib
    root = os.path.join(home, "Library", "Mail", "V10")
    box = os.path.join(root, "ACCOUNT", "INBOX.mbox", "Data", "Messages")
    os.makedirs(box, exist_ok=True)

    def emlx(path, msg, trailer, fmt):
        with open(path, "wb") as f:
            f.write(b"%d\n" % len(msg) + msg + plistlib.dumps(trailer, fmt=fmt))

    emlx(os.path.join(box, "1.emlx"),
         b"From: Jane <jane@example.com>\r\nTo: alice@example.com\r\n"
         b"Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\nDate: Tue, 4 Jun 2024 10:00:00 +0000\r\n"
         b"Message-ID: <one@example.com>\r\n\r\nHello\r\n",
         {"date-received": 1717495200, "flags": 1}, plistlib.FMT_XML)
    emlx(os.path.join(box, "2.partial.emlx"),
         b"Subject: partial\nDate: 5 Jun 2024 08:00:00 +0200\n\nsee attachment\n",
         {"date-received": 1717567200}, plistlib.FMT_BINARY)
    attachment = os.path.join(root, "ACCOUNT", "INBOX.mbox", "Data", "Attachments", "2", "1")
    os.makedirs(attachment, exist_ok=True)
    with open(os.path.join(attachment, "report.txt"), "w") as f:
        f.write("quarterly numbers")
    os.makedirs(os.path.join(root, "MailData"), exist_ok=True)
    db = sqlite3.connect(os.path.join(root, "MailData", "Envelope Index"))
    db.execute("CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, subject TEXT)")
    db.execute("INSERT INTO messages VALUES (1, 'hello')")
    db.commit()
    db.close()


def notes(home):
    folder = os.path.join(home, "Library", "Group Containers", "group.com.apple.notes")
    os.makedirs(folder, exist_ok=True)
    db = sqlite3.connect(os.path.join(folder, "NoteStore.sqlite"))
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, ZNOTE INTEGER, ZDATA BLOB)")
    db.execute("INSERT INTO ZICNOTEDATA VALUES (1, 1, ?)", (b"\x1f\x8bnote",))
    db.commit()
    db.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--home", required=True)
    parser.add_argument("--variant", default="full",
                        choices=["full", "no-attributed-body", "no-handle", "no-chat", "no-attachments"])
    parser.add_argument("--wal", action="store_true")
    parser.add_argument("--export")
    parser.add_argument("--mail", action="store_true")
    parser.add_argument("--notes", action="store_true")
    args = parser.parse_args()
    build(args.home, args.variant, args.wal)
    if args.export:
        export(args.export)
    if args.mail:
        mail(args.home)
    if args.notes:
        notes(args.home)
    json.dump(expected(args.variant), sys.stdout, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
