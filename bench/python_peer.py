#!/usr/bin/python3
"""The transcript load done the plain Python way, to compare the viewer's against.

  python_peer.py make DIR [MIB...]   writes DIR/key and, for each size (default 1 16 64),
                                     DIR/plaintext_<MIB>.txt and DIR/body_<MIB>.json
  python_peer.py time DIR [MIB...]   prints one JSON line per size: {"mib", "seconds"} (median)
  python_peer.py peak DIR MIB        prints the memory the load of one body adds at its peak,
                                     in bytes, read back from the process's high-water mark
"""

import json
import os
import random
import statistics
import sys
import time

from cryptography.fernet import Fernet

N_OF_PAGE_LINES = 25
MIB = 1 << 20
WORDS = ("transcript", "course", "grade", "credit", "semester", "the", "of", "and", "A", "B+",
         "2024", "3.75", "\u00e9t\u00e9", "na\u00efve", "\u4e2d\u6587", "r\u00e9sum\u00e9",
         "Mathematics", "History", "Physics", "passed", "honours", "-", "|")


def load(body, key):
    """Returns the pages of the transcript in the reply body `body`."""
    document = json.loads(json.loads(body))
    plaintext = Fernet(key).decrypt(document["key"]).decode("utf-8")
    lines = [line + "\n" for line in plaintext.split("\n")]
    return [lines[i:i + N_OF_PAGE_LINES] for i in range(0, len(lines), N_OF_PAGE_LINES)]


def make_text(n_of_bytes, rng):
    """Returns UTF-8 text of about `n_of_bytes` bytes in lines of 60 to 80 characters."""
    out = []
    size = 0
    while size < n_of_bytes:
        width = rng.randint(60, 80)
        line = ""
        while len(line) < width:
            line += rng.choice(WORDS) + " "
        line = line[:width]
        out.append(line)
        size += len(line.encode("utf-8")) + 1
    return "\n".join(out).encode("utf-8")


def sizes(args):
    return [int(a) for a in args] or [1, 16, 64]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    what, directory, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    if what == "make":
        key = Fernet.generate_key()
        with open(os.path.join(directory, "key"), "wb") as f:
            f.write(key)
        rng = random.Random(1105)
        for mib in sizes(rest):
            plaintext = make_text(mib * MIB, rng)
            token = Fernet(key).encrypt(plaintext).decode("ascii")
            with open(os.path.join(directory, "plaintext_%d.txt" % mib), "wb") as f:
                f.write(plaintext)
            with open(os.path.join(directory, "body_%d.json" % mib), "w") as f:
                f.write(json.dumps(json.dumps({"key": token})))
    elif what == "time":
        key = read(os.path.join(directory, "key"))
        for mib in sizes(rest):
            body = read(os.path.join(directory, "body_%d.json" % mib))
            runs = []
            for _ in range(7 if mib < 16 else 3):
                start = time.perf_counter()
                pages = load(body, key)
                runs.append(time.perf_counter() - start)
                del pages
            print(json.dumps({"mib": mib, "seconds": statistics.median(runs)}))
    elif what == "peak":
        key = read(os.path.join(directory, "key"))
        body = read(os.path.join(directory, "body_%s.json" % rest[0]))
        baseline = reset_high_water_mark()
        pages = load(body, key)
        print(high_water_mark() - baseline)
        del pages
    else:
        sys.exit("unknown command " + what)


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def reset_high_water_mark():
    """Resets the high-water mark to the current resident size and returns it, in bytes."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kib("VmRSS") * 1024


def high_water_mark():
    return status_kib("VmHWM") * 1024


if __name__ == "__main__":
    main()
