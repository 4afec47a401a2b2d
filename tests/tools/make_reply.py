#!/usr/bin/python3
"""Makes Fernet keys, tokens and retrieval replies for the viewer's tests and benchmarks.

  make_reply.py key                          prints a new random key
  make_reply.py token KEY [--time T] FILE... prints, one a line, the token of each FILE's bytes
  make_reply.py body KEY [--time T] FILE...  prints, one a line, the reply body for each FILE:
                                             the token document {"key": token} as a JSON string

--time stamps the tokens with T seconds since 1970 instead of the current time.
"""

import argparse
import json
import sys

from cryptography.fernet import Fernet


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["key", "token", "body"])
    parser.add_argument("key", nargs="?")
    parser.add_argument("files", nargs="*")
    parser.add_argument("--time", type=int)
    # A key may start with "-" (URL-safe Base64 uses it), so the options are taken out first
    # and the first word after the command is the key, whatever it starts with.
    argv = sys.argv[1:]
    options = []
    if "--time" in argv[1:]:
        at = argv.index("--time", 1)
        options, argv = argv[at:at + 2], argv[:at] + argv[at + 2:]
    if len(argv) >= 2 and argv[0] in ("token", "body"):
        args = parser.parse_intermixed_args([argv[0], "KEY"] + argv[2:] + options)
        args.key = argv[1]
    else:
        args = parser.parse_intermixed_args(argv + options)

    if args.what == "key":
        print(Fernet.generate_key().decode("ascii"))
        return
    if args.key is None:
        parser.error("KEY is needed")
    fernet = Fernet(args.key.encode("ascii"))
    out = sys.stdout
    for name in args.files:
        with open(name, "rb") as f:
            plaintext = f.read()
        if args.time is None:
            token = fernet.encrypt(plaintext)
        else:
            token = fernet.encrypt_at_time(plaintext, args.time)
        token = token.decode("ascii")
        if args.what == "token":
            out.write(token)
        else:
            out.write(json.dumps(json.dumps({"key": token})))
        out.write("\n")


if __name__ == "__main__":
    main()
