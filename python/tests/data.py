"""Test contents: text-like bytes that LZ4 and Zstandard both shrink, of any length."""
import random


def text_like(length, seed=7):
    words = [b"bucket", b"object", b"stored", b"header", b"payload", b"zstd", b"lz4", b"range", b"\n"]
    chosen = random.Random(seed).choices(words, k=length // 4 + 1)
    return b" ".join(chosen)[:length]
