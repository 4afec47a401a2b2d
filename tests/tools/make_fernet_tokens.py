#!/usr/bin/python3
"""Makes Fernet tokens with Python's cryptography package, for the decoder's tests.

  make_fernet_tokens.py REQUESTS.json

REQUESTS.json is a JSON list of {"message_hex": HEX, "timestamp": SECONDS or null}. For each
request this prints, as one JSON list in the same order, {"key", "wrong_key", "token"}: a
fresh key, a second fresh key that must not open the token, and the token of the message
under the first key, stamped with the timestamp given (the current time when it is null).
"""

import json
import sys

from cryptography.fernet import Fernet


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "r", encoding="ascii") as f:
        requests = json.load(f)
    made = []
    for request in requests:
        key = Fernet.generate_key()
        wrong_key = Fernet.generate_key()
        message = bytes.fromhex(request["message_hex"])
        fernet = Fernet(key)
        if request["timestamp"] is None:
            token = fernet.encrypt(message)
        else:
            token = fernet.encrypt_at_time(message, request["timestamp"])
        made.append({"key": key.decode("ascii"), "wrong_key": wrong_key.decode("ascii"),
                     "token": token.decode("ascii")})
    json.dump(made, sys.stdout)


if __name__ == "__main__":
    main()
