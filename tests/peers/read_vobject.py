#!/usr/bin/python3
"""Reads one vCard or iCalendar object from standard input with Debian's
python3-vobject and prints each property on a line:
path <TAB> hex(params) <TAB> hex(value).
path is the component names and the property name joined by "/", with
".group" appended when the property has a group. params is "K=v1,v2" items
joined by ";" in sorted order; a structured value (N, ADR, ORG) is its
components joined by U+001F, list components joined by ",".
vCards are read with vobject's structured values; iCalendar values raw
(text unescaped, date-times and rules as written).
"""
import sys
import vobject


def text(v):
    if isinstance(v, (list, tuple)):
        return ",".join(text(x) for x in v)
    return str(v)


def value_of(prop):
    v = prop.value
    if isinstance(v, vobject.vcard.Name):
        parts = [v.family, v.given, v.additional, v.prefix, v.suffix]
    elif isinstance(v, vobject.vcard.Address):
        parts = [v.box, v.extended, v.street, v.city, v.region, v.code, v.country]
    elif isinstance(v, list) and prop.name == "ORG":
        parts = v
    else:
        return text(v)
    return "\x1f".join(text(p) for p in parts)


def walk(component, path):
    for child in component.getChildren():
        if isinstance(child, vobject.base.Component):
            walk(child, path + [child.name])
            continue
        name = "/".join(path + [child.name])
        if child.group:
            name += "." + child.group
        params = ";".join("%s=%s" % (k, ",".join(v)) for k, v in sorted(child.params.items()))
        print("%s\t%s\t%s" % (name, params.encode().hex(), value_of(child).encode().hex()))


data = sys.stdin.buffer.read().decode("utf-8")
obj = vobject.readOne(data, validate=False, transform=(obj_kind := data.lstrip().upper().startswith("BEGIN:VCARD")))
walk(obj, [obj.name])
