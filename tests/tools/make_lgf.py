#!/usr/bin/python3
"""Writes a ".lgf" dictionary file for tests, from a JSON description.

Usage: make_lgf.py DESCRIPTION.json OUTPUT.lgf

The file is a run of component-stream values (one tag byte, then the value,
little-endian): the string "MLstream", a list of columns (eight values each:
name, caption, tag, column number, visible, remark, width, further flag), a
list of entries (each a list of one word position per column, -1 for none),
one list of strings per column, and an optional closing list of strings.

Description keys:
  columns   list of {"name", "caption", "tag", "visible", "remark", "width",
            "further", "number"}; only "name" is required
  rows      list of entries as texts, one per column ("" for no word); word
            lists and positions are computed, each word list sorted
  entries   (instead of rows) explicit position lists
  words     (with entries) explicit word lists, one per column
  header    first string (default "MLstream")
  string_tag  6 (short/long by length, the default), 12, 18 (UTF-16) or 20 (UTF-8)
  closing   list of strings written as the closing list (omitted when absent)
  truncate  number of bytes cut from the end of the file
8-bit strings are written in Windows-1252.
"""
import json
import struct
import sys

NULL, LIST, INT8, INT16, INT32, STRING, FALSE, TRUE, LSTRING, WSTRING, UTF8 = (
    0, 1, 2, 3, 4, 6, 8, 9, 12, 18, 20)


class Writer:
    def __init__(self, string_tag):
        self.out = bytearray()
        self.string_tag = string_tag

    def tag(self, t):
        self.out.append(t)

    def integer(self, v):
        if -128 <= v <= 127:
            self.out += struct.pack('<Bb', INT8, v)
        elif -32768 <= v <= 32767:
            self.out += struct.pack('<Bh', INT16, v)
        else:
            self.out += struct.pack('<Bi', INT32, v)

    def boolean(self, v):
        self.tag(TRUE if v else FALSE)

    def string(self, s):
        if self.string_tag == WSTRING:
            data = s.encode('utf-16-le')
            self.out += struct.pack('<BI', WSTRING, len(data) // 2) + data
        elif self.string_tag == UTF8:
            data = s.encode('utf-8')
            self.out += struct.pack('<BI', UTF8, len(data)) + data
        else:
            data = s.encode('cp1252')
            if self.string_tag == STRING and len(data) < 256:
                self.out += struct.pack('<BB', STRING, len(data)) + data
            else:
                self.out += struct.pack('<BI', LSTRING, len(data)) + data


def from_rows(columns, rows):
    """Sorted word lists and the position lists of every row."""
    words = []
    entries = [[-1] * len(columns) for _ in rows]
    for c in range(len(columns)):
        texts = sorted((row[c], r) for r, row in enumerate(rows) if row[c] != '')
        words.append([t for t, _ in texts])
        for position, (_, r) in enumerate(texts):
            entries[r][c] = position
    return entries, words


def build(desc):
    columns = desc['columns']
    if desc.get('rows'):
        entries, words = from_rows(columns, desc['rows'])
    else:
        entries, words = desc.get('entries', []), desc.get('words', [[] for _ in columns])
    w = Writer(desc.get('string_tag', STRING))
    w.string(desc.get('header', 'MLstream'))
    w.tag(LIST)
    for i, col in enumerate(columns):
        w.string(col['name'])
        w.string(col.get('caption', col['name'].rstrip(':')))
        w.string(col.get('tag', col['name'].rstrip(':')[:2].upper()))
        w.integer(col.get('number', i))
        w.boolean(col.get('visible', True))
        w.boolean(col.get('remark', False))
        w.integer(col.get('width', 140))
        w.boolean(col.get('further', False))
    w.tag(NULL)
    w.tag(LIST)
    for entry in entries:
        w.tag(LIST)
        for position in entry:
            w.integer(position)
        w.tag(NULL)
    w.tag(NULL)
    for column_words in words:
        w.tag(LIST)
        for word in column_words:
            w.string(word)
        w.tag(NULL)
    if 'closing' in desc:
        w.tag(LIST)
        for s in desc['closing']:
            w.string(s)
        w.tag(NULL)
    data = bytes(w.out)
    if desc.get('truncate'):
        data = data[:-desc['truncate']]
    return data


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding='utf-8') as f:
        desc = json.load(f)
    with open(sys.argv[2], 'wb') as f:
        f.write(build(desc))


if __name__ == '__main__':
    main()
