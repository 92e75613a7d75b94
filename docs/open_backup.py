#!/usr/bin/env python3
"""Opens a Kavex resource backup without Kavex, as docs/backup-format.md describes it.

    python3 docs/open_backup.py FILE.kavex-backup > archive.json

Asks for the password (or reads one line from standard input when that is not
a terminal) and prints the backup's content, the archive, as JSON. It holds the
providers' API keys in clear text.
"""

import base64
import getpass
import json
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

ASSOCIATED_DATA = b"Kavex resource backup archive v1"
ENVELOPE = {"format": "kavex-resource-backup", "version": 1, "kdf": "PBKDF2-SHA256/AES-256-GCM",
            "iterations": 210000}


def open_backup(data: bytes, password: str) -> dict:
    envelope = json.loads(data)
    if not isinstance(envelope, dict) or not {"salt", "nonce", "ciphertext"} <= envelope.keys():
        raise ValueError("not a Kavex resource backup")
    for member, value in ENVELOPE.items():
        if envelope.get(member) != value:
            raise ValueError(f"not a Kavex resource backup of this format: {member} is {envelope.get(member)!r}")
    salt = base64.b64decode(envelope["salt"], validate=True)
    nonce = base64.b64decode(envelope["nonce"], validate=True)
    sealed = base64.b64decode(envelope["ciphertext"], validate=True)
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                     iterations=envelope["iterations"]).derive(password.encode("utf-8"))
    try:
        content = AESGCM(key).decrypt(nonce, sealed, ASSOCIATED_DATA)
    except InvalidTag:
        raise ValueError("the password is wrong, or the backup is damaged") from None
    return json.loads(content)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    password = getpass.getpass("Backup password: ") if sys.stdin.isatty() else sys.stdin.readline().rstrip("\r\n")
    try:
        archive = open_backup(data, password)
    except ValueError as e:
        print(f"{sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    json.dump(archive, sys.stdout, ensure_ascii=False, indent=2)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
