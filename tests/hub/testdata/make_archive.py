#!/usr/bin/env python3
"""Writes the test archives of the release unpacking tests.

    make_archive.py OUTDIR [CASE...]

writes OUTDIR/<CASE>.tar.gz for each case named (every case when none is).
Archives come from Python's tarfile, or from GNU tar run on a folder this
script makes (cases beginning "gnu-"); all are gzip-compressed but
"not-gzip".
"""
import gzip
import io
import os
import subprocess
import sys
import tarfile
import tempfile

MIB = 1 << 20


def entry(name, data=b"", kind=tarfile.REGTYPE, mode=0o644, **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.size = len(data) if kind in (tarfile.REGTYPE, tarfile.AREGTYPE) else 0
    for key, value in fields.items():
        setattr(info, key, value)
    return info, (io.BytesIO(data) if info.size else None)


def python_archive(entries, fmt=tarfile.PAX_FORMAT, pax_headers=None, compress=True):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt, pax_headers=pax_headers or {}) as tf:
        for info, data in entries:
            tf.addfile(info, data)
    data = raw.getvalue()
    return gzip.compress(data) if compress else data


def gnu_archive(make, *flags):
    with tempfile.TemporaryDirectory() as top:
        src = os.path.join(top, "src")
        os.mkdir(src)
        make(src)
        tar = os.path.join(top, "a.tar.gz")
        subprocess.run(["tar", "-czf", tar, *flags, "-C", src, "."], check=True)
        with open(tar, "rb") as f:
            return f.read()


def files(n, size=1):
    return [entry(f"f{i:04d}.txt", b"x" * size) for i in range(n)]


def write_files(src, n):
    for i in range(n):
        with open(os.path.join(src, f"f{i:04d}.txt"), "w") as f:
            f.write("x")


def sparse(src):
    with open(os.path.join(src, "holes.bin"), "wb") as f:
        f.truncate(4 * MIB)
        f.seek(2 * MIB)
        f.write(b"data")


def fifo(src):
    os.mkfifo(os.path.join(src, "pipe"))


def symlink(src):
    with open(os.path.join(src, "kelto.yaml"), "w") as f:
        f.write("x")
    os.symlink("kelto.yaml", os.path.join(src, "link.yaml"))


def tree(src):
    os.makedirs(os.path.join(src, "prompts"))
    with open(os.path.join(src, "kelto.yaml"), "w") as f:
        f.write("name: x\n")
    with open(os.path.join(src, "prompts", "run.sh"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(src, "prompts", "run.sh"), 0o700)


def truncated():
    data = python_archive([entry("kelto.yaml", b"k" * 4096), entry("big.txt", b"b" * 8192)],
                          compress=False)
    # Cut inside big.txt's content: the gzip stream itself is whole.
    return gzip.compress(data[: 512 * 3 + 4096 + 100])


CASES = {
    "files-2000": lambda: python_archive(files(2000)),
    "files-2001": lambda: python_archive(files(2001)),
    "gnu-files-2000": lambda: gnu_archive(lambda s: write_files(s, 1999)),  # and "./"
    "gnu-files-2001": lambda: gnu_archive(lambda s: write_files(s, 2000)),
    "size-16mib": lambda: python_archive([entry("a.bin", b"a" * (8 * MIB)),
                                          entry("b.bin", b"b" * (8 * MIB))]),
    "size-16mib-and-1": lambda: python_archive([entry("a.bin", b"a" * (8 * MIB)),
                                                entry("b.bin", b"b" * (8 * MIB + 1))]),
    "dup-dot": lambda: python_archive([entry("kelto.yaml", b"1"), entry("./kelto.yaml", b"2")]),
    "dup-dir": lambda: python_archive([entry("docs", b"1"),
                                       entry("docs", kind=tarfile.DIRTYPE, mode=0o755)]),
    "up": lambda: python_archive([entry("../x", b"1")]),
    "up-inner": lambda: python_archive([entry("a/../../x", b"1")]),
    "absolute": lambda: python_archive([entry("/x", b"1")]),
    "backslash": lambda: python_archive([entry("a\\b", b"1")]),
    "nul": lambda: python_archive([entry("a", b"1", pax_headers={"path": "a\x00b"})]),
    "empty-name": lambda: python_archive([entry("", b"1")], fmt=tarfile.USTAR_FORMAT),
    "inner-up": lambda: python_archive([entry("a/../x", b"inner")]),
    "dot": lambda: python_archive([entry(".", kind=tarfile.DIRTYPE, mode=0o755),
                                   entry("./kelto.yaml", b"k")]),
    "symlink": lambda: python_archive([entry("kelto.yaml", b"k"),
                                       entry("link", kind=tarfile.SYMTYPE, linkname="kelto.yaml")]),
    "hardlink": lambda: python_archive([entry("kelto.yaml", b"k"),
                                        entry("link", kind=tarfile.LNKTYPE, linkname="kelto.yaml")]),
    "fifo": lambda: python_archive([entry("pipe", kind=tarfile.FIFOTYPE)]),
    "device": lambda: python_archive([entry("null", kind=tarfile.CHRTYPE, devmajor=1, devminor=3)]),
    "global": lambda: python_archive([entry("kelto.yaml", b"k")],
                                     pax_headers={"comment": "made by a publisher"}),
    "truncated": truncated,
    "not-gzip": lambda: python_archive([entry("kelto.yaml", b"k")], compress=False),
    "gnu-sparse": lambda: gnu_archive(sparse, "--sparse", "--format=gnu"),
    "gnu-fifo": lambda: gnu_archive(fifo),
    "gnu-symlink": lambda: gnu_archive(symlink),
    "gnu-tree": lambda: gnu_archive(tree),
}

outdir = sys.argv[1]
for case in sys.argv[2:] or CASES:
    with open(os.path.join(outdir, case + ".tar.gz"), "wb") as f:
        f.write(CASES[case]())
