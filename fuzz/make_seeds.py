#!/usr/bin/env python3
"""Writes the seed corpus: one input per area of the harness, each a starting
point the fuzzer mutates. Run from anywhere; writes next to this file."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

ALLOC, ALLOC_WORKER, FREE, VERIFY, REWRITE, RESOURCE, TRACE, REPORT, POOLS, HISTOGRAM = (
    0, 2, 3, 5, 6, 7, 8, 10, 11, 12)


def small(size):  # a pooled size 0..84
    return bytes([ALLOC, size])


def medium(size, op=ALLOC):
    return bytes([op, 200]) + struct.pack("<H", size - 85)


def large(size, op=ALLOC):
    return bytes([op, 250]) + struct.pack("<I", size)


def resource(slot, name, size, free=False, upper=False):
    b = slot | (0x10 if free else 0)
    return bytes([RESOURCE, b, name | (0x80 if upper else 0), 0]) + struct.pack("<H", size)


def push(slot, name, worker=False):
    return bytes([TRACE, 0 | (0x80 if worker else 0), slot, name])


def pop_top(worker=False):
    return bytes([TRACE, 2 | (0x80 if worker else 0), 0])


def charge(size, worker=False):
    op = bytes([TRACE, 3 | (0x80 if worker else 0)])
    if size < 3000:
        return op + bytes([0]) + struct.pack("<H", size)
    return op + bytes([0x80]) + struct.pack("<I", size)


def uncharge(pick):
    return bytes([TRACE, 4, 1, pick])


def current(worker=False):
    return bytes([TRACE, 5 | (0x80 if worker else 0)])


def hist_record(size, worker=False):
    if size < 40:
        arg = bytes([0]) + struct.pack("<H", size)
    elif size < 12000:
        arg = bytes([220]) + struct.pack("<H", size)
    else:
        arg = bytes([250]) + struct.pack("<I", size)
    return bytes([HISTOGRAM, 0x80 if worker else 0]) + arg


def hist_take_back(pick):
    return bytes([HISTOGRAM, 2, 1, pick])


def hist_take_back_size(size):  # a size that may never have been recorded
    return bytes([HISTOGRAM, 2, 0, 0]) + struct.pack("<H", size)


def hist(op, arg=0, worker=False):  # 3 clear peaks .. 8 dump (arg: 1 stale, 2 remove)
    return bytes([HISTOGRAM, op | (0x80 if worker else 0), arg])


def pools():  # every class's live count against the model
    return b"".join(bytes([POOLS, c]) for c in range(17))


seeds = {
    # Every pooled size, released in an order that mixes the classes.
    "pooled-sizes": b"".join(small(s) for s in range(85)) + pools()
    + b"".join(bytes([FREE, (i * 7) % 85]) for i in range(40)) + pools(),
    # Release and re-request the same class: the chunk comes back.
    "pooled-reuse": small(20) + small(20) + bytes([FREE, 0]) + small(18) + small(17)
    + bytes([FREE, 1, REWRITE, 0, VERIFY, 1]),
    # Heap blocks from both threads, released by the other one.
    "heap-cross-thread": medium(100) + medium(1000, ALLOC_WORKER) + large(70000)
    + large(200000, ALLOC_WORKER) + small(10) + bytes([ALLOC_WORKER, 10])
    + bytes([FREE, 0x80, FREE, 0x81, FREE, 0, VERIFY, 0, FREE, 0x80]),
    # Resource counters: case-insensitive names, releases first, negatives.
    "resources": resource(0, 0, 100) + resource(1, 0, 50, upper=True) + resource(0, 0, 100, free=True)
    + resource(2, 3, 7, free=True) + resource(3, 1, 0) + resource(3, 1, 5)
    + bytes([RESOURCE, 4, 2, 0x80]) + struct.pack("<I", 0xFFFFFFF6) + bytes([REPORT, 0]),
    # Trace stack: pushes from two threads, charges, foreign pops, reports.
    "trace-stack": push(0, 0) + charge(64) + push(1, 1, worker=True) + current() + current(True)
    + pop_top() + pop_top(True) + charge(32) + uncharge(0) + pop_top() + current() + pop_top()
    + charge(5) + push(2, 3) + charge(1234567) + bytes([REPORT, 1, REPORT, 2]),
    # More pushes than the stack has levels.
    "trace-stack-full": b"".join(push(i % 12, i % 8) for i in range(131)) + charge(9)
    + b"".join(pop_top() for _ in range(3)) + current(),
    # Names past the field length never match again; a '%' survives the file.
    "reports": bytes([RESOURCE, 0, 0xFF, 0]) + struct.pack("<H", 300)
    + bytes([RESOURCE, 1, 0xFF, 0]) + struct.pack("<H", 300) + resource(2, 3, 1000)
    + push(0, 3) + charge(2000) + charge(2000) + bytes([REPORT, 0, REPORT, 1, REPORT, 2]),
    # Histogram: dumps before anything is recorded (an old file stays, a
    # missing one stays missing), then records, take-backs, the clears and
    # dumps from both threads.
    "histogram": hist(8, 0) + hist(8, 1) + hist(8, 2) + hist(8, 0) + hist_take_back_size(5) + hist(5) + hist_record(0)
    + hist(8) + hist_take_back(0) + hist_record(16)
    + hist_record(16) + hist_record(20000, worker=True) + hist_take_back(0) + hist(8)
    + hist(3) + hist(8, worker=True) + hist_record(16) + hist(4) + hist(8) + hist(6) + hist(8)
    + hist_record(9999) + hist_record(10000) + hist_record(0) + hist_take_back_size(16)
    + hist(5) + hist(8) + hist_take_back_size(30) + hist(8) + hist_record(7) + hist_record(7)
    + hist_take_back(0) + hist_take_back(0) + hist_take_back(0) + hist_record(7) + hist(8),
}

os.makedirs(HERE, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
