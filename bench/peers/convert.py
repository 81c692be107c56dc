#!/usr/bin/env python3
"""Benchmark peer: the same conversion as cp2utf16-cli with the same safety, in plain Python.

Each file is read whole, decoded with errors='replace', split into lines (CR LF, a lone CR and
a lone LF each end one), and written as FF FE plus UTF-16LE with CR LF after every line to a
temporary file in the target's folder, which is fsynced and renamed over the target (or over
PATH.Unicode with -s). Every folder that received a file is fsynced at the end.
"""
import argparse
import os
import sys
import tempfile


def split_list(data):
    text = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    return [line for line in text.split(b"\n") if line]


def convert_text(data, codec, path):
    text = data.decode(codec, errors="replace")
    if "\0" in text:
        raise ValueError(f'Cannot convert file "{os.fsdecode(path)}". It contains a NUL character')
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    if text and not text.endswith("\n"):
        text += "\n"
    return b"\xff\xfe" + text.replace("\n", "\r\n").encode("utf-16-le")


def replace_file(target, data, umask):
    folder = os.path.dirname(target) or b"."
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=b".cp2py-")
    try:
        if st is not None:
            os.fchmod(fd, st.st_mode & 0o7777)
            if os.geteuid() == 0:
                os.fchown(fd, st.st_uid, st.st_gid)
        else:
            os.fchmod(fd, 0o666 & ~umask)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(tmp)
        raise
    os.close(fd)
    os.rename(tmp, target)
    return folder


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("-c", "--codec", default="cp949", help="Python codec (default cp949)")
    p.add_argument("-s", "--suffix", action="store_true", help="write PATH.Unicode")
    p.add_argument("--files-from", action="append", default=[], help="list file, one a line")
    p.add_argument("paths", nargs="*")
    args = p.parse_args()

    paths = [os.fsencode(x) for x in args.paths]
    for name in args.files_from:
        with open(name, "rb") as f:
            paths += split_list(f.read())
    umask = os.umask(0)
    os.umask(umask)
    folders = set()
    try:
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            out = convert_text(data, args.codec, path)
            del data
            target = path + b".Unicode" if args.suffix else os.path.realpath(path)
            folders.add(replace_file(target, out, umask))
    except (OSError, ValueError) as e:
        print(f"convert.py: {e}", file=sys.stderr)
        return 1
    finally:
        for folder in folders:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
