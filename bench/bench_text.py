"""Shared by the archive benchmarks: text of made-up words, which compresses as prose does.

Every word comes from the caller's random state, so a seeded script makes the same files
on every run.
"""
import random


def text_maker(rng=random):
    """Returns text(n): n bytes of lines of 512 words drawn from 4,000 made-up ones."""
    words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9)))
             for _ in range(4000)]

    def text(n):
        out = bytearray()
        while len(out) < n:
            out += b" ".join(rng.choices(words, k=512)) + b"\n"
        return bytes(out[:n])

    return text
