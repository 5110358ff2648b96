#!/usr/bin/env python3
"""Reads a rule file (or a stored rule state) by its layout alone and prints
one line per part, for the tests to compare with what they wrote.

The layout: filer values (a one-byte tag, then the value, little-endian).
Header texts "VOKU_FM___" and "ERT__", the Integer 3, the version (an x87
extended value, printed as the hex of its 10 bytes), a placeholder text and
three empty texts, the number of rule properties, the application's tree
record, the property records and a list of rule-event records. The tree may
hold objects of the class To3Object only (their record is the base record);
other classes make the dumper stop with an error.

Usage: rulefile_dump.py FILE
"""
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated at %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def tag(self):
        return self.take(1)[0]

    def peek(self):
        if self.pos >= len(self.data):
            raise ValueError("truncated at %d" % self.pos)
        return self.data[self.pos]

    def integer(self):
        t = self.tag()
        fmt = {2: "<b", 3: "<h", 4: "<i", 19: "<q"}.get(t)
        if fmt is None:
            raise ValueError("integer expected, tag %d at %d" % (t, self.pos - 1))
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def boolean(self):
        t = self.tag()
        if t not in (8, 9):
            raise ValueError("Boolean expected, tag %d at %d" % (t, self.pos - 1))
        return t == 9

    def string_body(self, t):
        if t == 6:
            return self.take(self.take(1)[0]).decode("cp1252", "replace")
        if t == 12 or t == 20:
            n = struct.unpack("<I", self.take(4))[0]
            raw = self.take(n)
            return raw.decode("utf-8" if t == 20 else "cp1252", "replace")
        if t == 18:
            n = struct.unpack("<I", self.take(4))[0]
            return self.take(2 * n).decode("utf-16-le", "replace")
        raise ValueError("text expected, tag %d at %d" % (t, self.pos - 1))

    def string(self):
        return self.string_body(self.tag())

    def list_begin(self):
        t = self.tag()
        if t != 1:
            raise ValueError("list expected, tag %d at %d" % (t, self.pos - 1))

    def end_of_list(self):
        if self.peek() == 0:
            self.pos += 1
            return True
        return False

    def variant(self):
        t = self.tag()
        if t == 13:
            return "empty"
        if t == 0:
            return "null"
        if t in (2, 3, 4, 19):
            self.pos -= 1
            return "int:%d" % self.integer()
        if t == 5:
            return "float:%r" % extended(self.take(10))
        if t == 15:
            return "float:%r" % struct.unpack("<f", self.take(4))[0]
        if t == 16:
            return "currency:%d" % struct.unpack("<q", self.take(8))[0]
        if t == 17:
            return "date:%r" % struct.unpack("<d", self.take(8))[0]
        if t in (6, 12, 18, 20):
            return "str:" + self.string_body(t)
        if t in (8, 9):
            return "bool:%s" % (t == 9)
        if t == 1:
            items = []
            while self.peek() != 0:
                items.append(self.variant())
            self.pos += 1
            return "list:[" + ",".join(items) + "]"
        raise ValueError("no Variant tag %d at %d" % (t, self.pos - 1))


def extended(b):
    mantissa = struct.unpack("<Q", b[:8])[0]
    se = struct.unpack("<H", b[8:10])[0]
    sign = -1.0 if se & 0x8000 else 1.0
    exponent = se & 0x7FFF
    if exponent == 0 and mantissa == 0:
        return 0.0 * sign
    return sign * mantissa * 2.0 ** (exponent - 16383 - 63)


class Tree:
    """The application's record and the object records inside it."""

    def __init__(self, r):
        self.r = r
        self.objects = {}

    def ref(self):
        r = self.r
        if not r.boolean():
            return -1
        oid = r.integer()
        if oid not in self.objects:
            cls = r.string()
            if cls != "To3Object":
                raise ValueError("class %s not known to the dumper" % cls)
            self.record(oid)
        return oid

    def record(self, oid):
        r = self.r
        obj = {}
        self.objects[oid] = obj
        if r.string() != "1":
            raise ValueError("object record expected at %d" % r.pos)
        for _ in range(3):
            r.boolean()
        obj["name"] = r.string()
        for _ in range(4):
            r.string()
        self.ref()  # instance root
        children = []
        r.list_begin()
        while not r.end_of_list():
            children.append(self.ref())
        rules = []
        r.list_begin()
        while not r.end_of_list():
            number = r.integer()
            rules.append("%d:%s" % (number, r.string()))
        obj["children"] = children
        obj["rules"] = rules

    def lines(self):
        for oid in sorted(self.objects):
            o = self.objects[oid]
            yield "object %d name=%s children=[%s] rules=[%s]" % (
                oid, o["name"], ",".join(map(str, o["children"])), ",".join(o["rules"]))


def operand(r):
    kind = r.integer()
    table = r.string()
    prefix = "table=%s," % table if table else ""
    if kind == 0:
        return prefix + (node(r) if r.boolean() else "node(-)")
    if kind == 1:
        return prefix + "ref(%d)" % r.integer()
    if kind == 2:
        return prefix + ("const(%s)" % r.variant() if r.boolean() else "const(-)")
    return prefix + "kind%d" % kind


def optional_operand(r):
    return operand(r) if r.boolean() else "-"


def branch(r):
    return "(%s,%s)" % (optional_operand(r), optional_operand(r))


def node(r):
    parts = []
    tested = r.boolean()
    parts.append("op=%d" % r.integer())
    unit = r.integer()
    resource = r.string()
    if tested:
        parts.append("tested")
    if unit:
        parts.append("unit=%d" % unit)
    if resource:
        parts.append("resource=" + resource)
    for name in "ABCDE":
        if r.boolean():
            parts.append("%s=%s" % (name, operand(r)))
    if r.boolean():
        parts.append("default=" + branch(r))
    if r.boolean():
        items = []
        r.list_begin()
        while not r.end_of_list():
            items.append(branch(r))
        parts.append("branches=[" + ",".join(items) + "]")
    if r.boolean():
        items = []
        r.list_begin()
        while not r.end_of_list():
            items.append(operand(r))
        parts.append("arguments=[" + ",".join(items) + "]")
    return "node(" + ",".join(parts) + ")"


def numbers(r):
    items = []
    r.list_begin()
    while not r.end_of_list():
        items.append(str(r.integer()))
    return "[" + ",".join(items) + "]"


def prop(r, index):
    if r.string() != "2":
        raise ValueError("property record expected at %d" % r.pos)
    number = r.integer()
    if number != index:
        raise ValueError("property %d carries the number %d" % (index, number))
    r.integer()  # AuxNumber
    kind = r.integer()
    bound, owner, subset = r.integer(), r.integer(), r.integer()
    links = [("clone", r.integer()), ("linked", r.integer()), ("origin", r.integer())]
    name = r.string()
    for _ in range(6):
        r.string()
    value = r.variant()
    op = operand(r) if r.boolean() else "none"
    row = r.integer()
    line = "property %d name=%s kind=%d bound=%d owner=%d subset=%d" % (index, name, kind, bound, owner, subset)
    for label, n in links:
        if n != -1:
            line += " %s=%d" % (label, n)
    line += " value=%s operand=%s row=%d" % (value, op, row)
    if r.boolean():
        line += " typepair=(%d,%d)" % (r.integer(), r.integer())
    line += " inputs=%s dependents=%s instances=%s" % (numbers(r), numbers(r), numbers(r))
    return line


def main():
    with open(sys.argv[1], "rb") as f:
        r = Reader(f.read())
    magic, engine, layout = r.string(), r.string(), r.integer()
    if r.tag() != 5:
        raise ValueError("the version is no extended value")
    version = r.take(10).hex()
    print("header %s %s %d version=%s" % (magic, engine, layout, version))
    r.string()
    for _ in range(3):
        r.string()
    count = r.integer()
    print("properties %d" % count)
    tree = Tree(r)
    tree.record(0)
    for line in tree.lines():
        print(line)
    counter = r.integer()
    reference = r.string()
    for _ in range(2):
        r.string()
    r.boolean()
    for _ in range(12):
        r.string()
    print("application streamcounter=%d reference=%s" % (counter, reference))
    for i in range(count):
        print(prop(r, i))
    r.list_begin()
    while not r.end_of_list():
        name = r.string()
        r.string()
        r.string()
        values = []
        for _ in range(r.integer()):
            values.append("%s.%s" % (r.string(), r.string()))
        print("event %s values=[%s]" % (name, ",".join(values)))
    if r.pos != len(r.data):
        raise ValueError("%d bytes after the events" % (len(r.data) - r.pos))
    print("end")


if __name__ == "__main__":
    try:
        main()
    except ValueError as e:
        print("error: %s" % e)
        sys.exit(1)
