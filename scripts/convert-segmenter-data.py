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
VERSION = 2
HEADER_SIZE = 256
MIN_FLOAT = -3.14e100
STATES = "BMES"
PAIR_BITS = 21
MASK64 = 0xFFFFFFFFFFFFFFFF


def fnv1a(data):
    h = 14695981039346656037
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def pair_bit(first, second):
    return (((first << 21) | second) * 0x9E3779B97F4A7C15 & MASK64) >> (64 - PAIR_BITS)


def triple_bit(first, second, third):
    return (((first << 42) | (second << 21) | third) * 0xC2B2AE3D27D4EB4F & MASK64) >> (64 - PAIR_BITS)


def index_tables(words):
    """The bitmaps of the words' first two and three characters and the entry of each word of one
    character below U+10000, which the program would otherwise build at every start."""
    pairs = bytearray(1 << (PAIR_BITS - 3))
    triples = bytearray(1 << (PAIR_BITS - 3))
    single = [0] * 0x10000
    for index, word in words:
        if len(word) >= 2:
            bit = pair_bit(ord(word[0]), ord(word[1]))
            pairs[bit >> 3] |= 1 << (bit & 7)
            if len(word) >= 3:
                bit = triple_bit(ord(word[0]), ord(word[1]), ord(word[2]))
                triples[bit >> 3] |= 1 << (bit & 7)
        elif len(word) == 1 and ord(word) < 0x10000:
            single[ord(word)] = index + 1
    return bytes(pairs) + bytes(triples) + struct.pack("<%dI" % len(single), *single)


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
    stored = []
    for index, word in enumerate(words):
        data = word.encode("utf-8")
        if len(data) > 0xFFFF:
            continue
        stored.append((index, word))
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
    body += index_tables(stored)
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
