#!/usr/bin/python3
"""Writes a seed corpus for one fuzz target, made from the project's test fixtures.

  make_seeds.py reply_fuzzer DIR
  make_seeds.py code_fuzzer DIR

The reply fuzzer's first byte picks where its bytes go (0: reply body, 1: token document,
2: plaintext of a token that verifies, 3: key), so every seed starts with that byte.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures", "fernet")


def fixture_cases():
    for name in ("generate.json", "verify.json", "invalid.json", "edge-cases.json"):
        with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
            yield from json.load(f)


def reply_seeds():
    for case in fixture_cases():
        document = json.dumps({"key": case["token"]})
        yield 0, json.dumps(document).encode()
        yield 1, document.encode()
        yield 1, json.dumps({"other": 1, "key": case["token"]}).encode()
        yield 3, case["secret"].encode()
        if "src" in case:
            yield 2, case["src"].encode()
    yield 0, b'{"key": "not a string body"}'
    # Long strings, which the decoder reads in a way of its own, with every kind of escape.
    long_text = rb'plain text \u00e9\ud83d\ude00 \\ \" \/ \b\f\n\r\t ' * 60
    yield 0, b'"' + long_text + b'"'
    yield 0, b'"' + "é😀 raw UTF-8 ".encode() * 200 + b'"'
    yield 1, json.dumps({"key": "A" * 3000, "other": "\u0000\n" * 500}).encode()
    yield 0, b""
    yield 2, b""
    yield 2, "\ufeffline one\r\nline two\n\n\u00e9\U0001d400".encode()
    yield 2, b"\n".join(b"line %d" % i for i in range(60))


def code_seeds():
    yield b"Transcript Code"
    yield b"AB12CD34EF"
    yield ("\u0416" * 10).encode()
    yield ("\U0001d400" * 10).encode()
    yield ("e\u0301" * 5).encode()
    yield "\u00b9\u00bd\u2460\u216b\u00b2\u00be\u2461\u216a\u00b3\u00bc".encode()


def main():
    target, directory = sys.argv[1], sys.argv[2]
    os.makedirs(directory, exist_ok=True)
    if target == "reply_fuzzer":
        seeds = (bytes([mode]) + data for mode, data in reply_seeds())
    elif target == "code_fuzzer":
        seeds = code_seeds()
    else:
        sys.exit("unknown target " + target)
    for i, seed in enumerate(seeds):
        with open(os.path.join(directory, "seed-%03d" % i), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
