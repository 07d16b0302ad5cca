"""Packs a sample value with velmor and prints the stream."""
import datetime

import velmor

sample = {
    "name": "velmor",
    "tags": ["compact", "tagged", "compact"],
    "version": (0, 1),
    "ratio": 1.25,
    "big": 20000,
    "payload": b"\x00\x01",
    "when": datetime.datetime(2026, 12, 15, 12, 0, tzinfo=datetime.timezone.utc),
}

stream = velmor.pack(sample, 1, 0, 268435455.0, 100)
print(f"{len(stream)} bytes:")
print(stream.hex(" "))
