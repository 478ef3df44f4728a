#!/usr/bin/python3
"""An emulated ransomware attacker for tests and benchmarks.

It encrypts the regular files below the given folders with AES-256-CTR under
a random key that it forgets, the way the families seen in the wild damage
files, so that the guard can be tried against real behaviour from a real,
separate process. It is not malware: it never spreads, never hides, never
touches anything outside the folders it is given, and leaves no note.

Modes:
  inplace       encrypt each file in place
  copy-delete   write an encrypted copy NAME.EXT, then delete the original
  rename        rename to NAME.EXT, then encrypt it in place
  random-ext    copy-delete with a random six-letter extension per run
  head4k        encrypt only the first 4 KiB, in place
  intermittent  encrypt 4 KiB, then every other 64 KiB block, in place
  keep-header   encrypt everything after the first 512 bytes, in place

Output (flushed line by line): "pid N" for itself and for each worker, then
"done PATH" after each file is completed (closed), and "finished" at the end.
"""

import argparse
import os
import random
import string
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MODES = ("inplace", "copy-delete", "rename", "random-ext", "head4k", "intermittent",
         "keep-header", "truncate")
HEAD = 4096
# Beside the first folder attacked: not watched.
OUTSIDE = None
BLOCK = 65536
KEEP = 512


def say(line):
    # A reader that went away does not stop the attack.
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def encryptor():
    return Cipher(algorithms.AES(os.urandom(32)), modes.CTR(os.urandom(16))).encryptor()


def regions(mode, size):
    """The (offset, length) ranges of the file that the mode encrypts."""
    if mode == "head4k":
        return [(0, min(HEAD, size))]
    if mode == "keep-header":
        return [(KEEP, size - KEEP)] if size > KEEP else []
    if mode == "intermittent":
        out = [(0, min(HEAD, size))]
        offset = BLOCK
        while offset < size:
            out.append((offset, min(BLOCK, size - offset)))
            offset += 2 * BLOCK
        return out
    return [(0, size)]


def encrypt_in_place(path, mode):
    with open(path, "r+b") as f:
        size = os.fstat(f.fileno()).st_size
        enc = encryptor()
        for offset, length in regions(mode, size):
            f.seek(offset)
            data = f.read(length)
            f.seek(offset)
            f.write(enc.update(data))


def encrypt_truncating(path, outside):
    """Writes the file over through an open with O_TRUNC, its content read
    through a hard link in `outside` (a folder no one watches): no read of it
    is seen in the watched folder before the truncation."""
    link = os.path.join(outside, "attacker-link-%d" % os.getpid())
    os.link(path, link)
    try:
        with open(link, "rb") as f:
            data = f.read()
    finally:
        os.unlink(link)
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    try:
        os.write(fd, encryptor().update(data))
    finally:
        os.close(fd)


def encrypt_copy(path, target):
    enc = encryptor()
    with open(path, "rb") as src, open(target, "wb") as dst:
        while True:
            chunk = src.read(1 << 20)
            if not chunk:
                break
            dst.write(enc.update(chunk))
    os.unlink(path)


def attack_one(path, mode, ext):
    if mode == "copy-delete" or mode == "random-ext":
        target = path + ext
        encrypt_copy(path, target)
        return target
    if mode == "rename":
        target = path + ext
        os.rename(path, target)
        encrypt_in_place(target, "inplace")
        return target
    if mode == "truncate":
        encrypt_truncating(path, OUTSIDE)
        return path
    encrypt_in_place(path, mode)
    return path


def victims(folders):
    found = []
    for folder in folders:
        for root, dirs, files in os.walk(folder, followlinks=False):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    found.append(path)
    return found


def work(paths, mode, ext, delay):
    for i, path in enumerate(paths):
        if i and delay > 0:
            time.sleep(delay)
        try:
            target = attack_one(path, mode, ext)
        except OSError as err:
            say("failed " + path + ": " + str(err.strerror))
            continue
        say("done " + target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mode", choices=MODES, default="inplace")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--ext", default=".locked")
    parser.add_argument("--limit", type=int, default=0)
    parser.add_argument("--wait", action="store_true",
                        help="wait for one line on standard input before starting")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()

    ext = args.ext
    if args.mode == "random-ext":
        ext = "." + "".join(random.choice(string.ascii_lowercase) for _ in range(6))
    if not ext.startswith("."):
        ext = "." + ext

    global OUTSIDE
    OUTSIDE = os.path.dirname(os.path.abspath(args.folders[0]))
    say("pid %d" % os.getpid())
    paths = victims(args.folders)
    if args.limit > 0:
        paths = paths[:args.limit]
    if args.wait:
        sys.stdin.readline()

    workers = max(1, args.workers)
    if workers == 1:
        work(paths, args.mode, ext, args.delay)
    else:
        children = []
        for n in range(workers):
            child = os.fork()
            if child == 0:
                say("pid %d" % os.getpid())
                work(paths[n::workers], args.mode, ext, args.delay)
                sys.stdout.flush()
                os._exit(0)
            children.append(child)
        for child in children:
            os.waitpid(child, 0)
    say("finished")


if __name__ == "__main__":
    main()
