#!/usr/bin/env python3
"""Writes the word segmenter's data file from python3-jieba's dictionary and HMM tables.

Usage: convert-segmenter-data.py <jieba package dir> <output file>

The output is read by src/search/segmenter.cpp through a memory map; its layout is described
there. Only the text sources are read (dict.txt and the prob_*.py literals), never pickles.
"""
import ast
import math
import os
import struct
import sys

MAGIC = b"PMSEGDAT"
VERSION = 1
HEADER_SIZE = 256
MIN_FLOAT = -3.14e100
STATES = "BMES"


def fnv1a(data):
    h = 14695981039346656037
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def read_literal(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index("P=")
    return ast.literal_eval(text[start + 2:].strip())


def align(buf, n=8):
    while len(buf) % n:
        buf.append(0)


def main():
    src, out = sys.argv[1], sys.argv[2]
    freq = {}
    total = 0
    with open(os.path.join(src, "dict.txt"), "rb") as f:
        for line in f:
            line = line.strip().decode("utf-8")
            if not line:
                continue
            word, count = line.split(" ")[:2]
            count = int(count)
            freq[word] = count
            total += count
            for i in range(len(word)):
                frag = word[: i + 1]
                if frag not in freq:
                    freq[frag] = 0
    start_p = read_literal(os.path.join(src, "finalseg", "prob_start.py"))
    trans_p = read_literal(os.path.join(src, "finalseg", "prob_trans.py"))
    emit_p = read_literal(os.path.join(src, "finalseg", "prob_emit.py"))

    words = sorted(freq)
    strings = bytearray()
    entries = bytearray()
    slot_count = 1
    while slot_count < len(words) * 2:
        slot_count *= 2
    slots = [0] * slot_count
    for index, word in enumerate(words):
        data = word.encode("utf-8")
        if len(data) > 0xFFFF:
            continue
        count = freq[word]
        entries += struct.pack("<IHHd", len(strings), len(data), 1 if count > 0 else 0,
                               math.log(count) if count > 0 else 0.0)
        strings += data
        slot = fnv1a(data) & (slot_count - 1)
        while slots[slot]:
            slot = (slot + 1) & (slot_count - 1)
        slots[slot] = index + 1

    chars = sorted(set().union(*(emit_p[s].keys() for s in STATES)))
    emit = bytearray()
    for ch in chars:
        emit += struct.pack("<I", ord(ch))
    align(emit)
    for ch in chars:
        emit += struct.pack("<4d", *(emit_p[s].get(ch, MIN_FLOAT) for s in STATES))

    body = bytearray()
    entries_off = HEADER_SIZE
    body += entries
    align(body)
    slots_off = HEADER_SIZE + len(body)
    body += struct.pack("<%dI" % slot_count, *slots)
    align(body)
    strings_off = HEADER_SIZE + len(body)
    body += strings
    align(body)
    emit_off = HEADER_SIZE + len(body)
    body += emit
    align(body)
    file_size = HEADER_SIZE + len(body)

    header = bytearray()
    header += MAGIC
    header += struct.pack("<II", VERSION, HEADER_SIZE)
    header += struct.pack("<Q", file_size)
    header += struct.pack("<II", len(words), slot_count)
    header += struct.pack("<QQQQQ", entries_off, slots_off, strings_off, len(strings), emit_off)
    header += struct.pack("<II", len(chars), 0)
    header += struct.pack("<d", math.log(total))
    header += struct.pack("<4d", *(start_p[s] for s in STATES))
    header += struct.pack("<16d", *(trans_p[a].get(b, MIN_FLOAT) for a in STATES for b in STATES))
    assert len(header) == 248, len(header)
    header += struct.pack("<Q", fnv1a(bytes(header)))

    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(header)
        f.write(body)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
