#!/usr/bin/env python3
"""Rewrites release archives (.tar.gz, .zip) in place so that their bytes
depend on the files they hold and on nothing about who built them:

  every entry owned by 0/0 (root/root in a tarball; a zip gets no uid/gid
  field at all), every directory and executable 0755, every other file 0644
  whatever the umask, every time SOURCE_DATE_EPOCH, entries in byte order of
  their names, each directory listed before what it holds, and a gzip header
  without a file name whose time is SOURCE_DATE_EPOCH too.

The file contents are copied unchanged.

  python3 scripts/normalise_archive.py ARCHIVE...
"""
import gzip
import io
import os
import stat
import struct
import sys
import tarfile
import time
import zipfile


def fail(msg):
    sys.exit(f"normalise_archive: {msg}")


def normal_mode(mode, is_dir):
    if is_dir:
        return 0o755
    return 0o755 if mode & 0o111 else 0o644


def with_parents(entries):
    """entries: {name: (kind, mode, data)}.  Adds every missing parent
    directory, so that unpacking gives each one the mode set here, not one
    from the unpacker's umask."""
    for name in list(entries):
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            entries.setdefault("/".join(parts[:i]), ("dir", 0o755, b""))
    return entries


def tar_gz(path, epoch):
    entries = {}
    with tarfile.open(path, "r:gz") as src:
        for m in src.getmembers():
            name = m.name.rstrip("/")
            if m.isdir():
                entries[name] = ("dir", 0o755, b"")
            elif m.isfile():
                entries[name] = ("file", normal_mode(m.mode, False), src.extractfile(m).read())
            elif m.issym():
                entries[name] = ("sym", 0o777, m.linkname)
            else:
                fail(f"{path}: {m.name}: neither a file, a directory nor a symbolic link")
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as out:
        for name, (kind, mode, data) in sorted(with_parents(entries).items()):
            info = tarfile.TarInfo(name)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = epoch
            info.mode = mode
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                out.addfile(info)
            elif kind == "sym":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                out.addfile(info)
            else:
                info.size = len(data)
                out.addfile(info, io.BytesIO(data))
    with open(path + ".tmp", "wb") as f:
        # filename="": the gzip header names no file; its time, left to
        # itself the time of this run, is the commit's like every entry's.
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=epoch) as gz:
            gz.write(raw.getvalue())
    os.replace(path + ".tmp", path)


def zip_(path, epoch):
    entries = {}
    with zipfile.ZipFile(path) as src:
        for info in src.infolist():
            name = info.filename.rstrip("/")
            unix = info.external_attr >> 16 if info.create_system == 3 else 0
            if info.is_dir():
                entries[name] = ("dir", 0o755, b"")
            elif unix and stat.S_ISLNK(unix):
                fail(f"{path}: {info.filename}: a symbolic link in a zip")
            else:
                entries[name] = ("file", normal_mode(unix, False), src.read(info))
    # The DOS time has no zone and a two-second step; the extended-timestamp
    # field (UT, mtime only) carries the exact UTC time.  It holds no uid or
    # gid, unlike the Unix fields (ux, Ux, UX, PKWARE's) left out here.
    date_time = time.gmtime(epoch)[:6]
    ut = struct.pack("<HHBI", 0x5455, 5, 1, epoch)
    with zipfile.ZipFile(path + ".tmp", "w") as out:
        for name, (kind, mode, data) in sorted(with_parents(entries).items()):
            info = zipfile.ZipInfo(name + "/" if kind == "dir" else name, date_time)
            info.create_system = 3  # Unix: unzip applies the modes below
            info.extra = ut
            if kind == "dir":
                info.external_attr = (stat.S_IFDIR | mode) << 16 | 0x10  # MS-DOS directory bit
                out.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                out.writestr(info, data, compresslevel=9)
    os.replace(path + ".tmp", path)


def main(paths):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch or not epoch.isdigit():
        fail("SOURCE_DATE_EPOCH must be set to the commit's time (seconds since 1970)")
    for path in paths:
        if path.endswith(".tar.gz"):
            tar_gz(path, int(epoch))
        elif path.endswith(".zip"):
            zip_(path, int(epoch))
        else:
            fail(f"{path}: neither .tar.gz nor .zip")


if __name__ == "__main__":
    main(sys.argv[1:])
