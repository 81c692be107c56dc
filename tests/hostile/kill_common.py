"""What the kill loops share: random cp1252 lines, their expected conversion, and file hashes."""
import hashlib

# Windows-1252 letters that all map (0x81, 0x8D, 0x8F, 0x90, 0x9D do not).
LETTERS = bytes(range(0x20, 0x7F)) + bytes([0xE9, 0xFC, 0x80, 0xC4])


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def random_line(rng):
    """A line of 20 to 90 random letters ending in CR LF."""
    return bytes(rng.choice(LETTERS) for _ in range(rng.randint(20, 90))) + b"\r\n"


def converted(data):
    """What the converter writes for cp1252 `data`: UTF-16LE after its byte-order mark."""
    return b"\xff\xfe" + data.decode("cp1252").encode("utf-16-le")
