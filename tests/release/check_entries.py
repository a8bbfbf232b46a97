#!/usr/bin/env python3
"""Fails when an entry of a release archive says anything about who built it
or where: in a tarball (and in both tarballs of a Debian package, and its ar
members) an owner other than 0/0 root/root, in a zip any extra field but
the extended timestamp (the Unix ones carry a uid and a gid, the Windows
security one an owner), a mode other than 0755 for directories and 0644 or
0755 for files, or, when SOURCE_DATE_EPOCH is set, a time other than it.

  python3 tests/release/check_entries.py ARCHIVE...   (.tar.gz, .zip, .deb)
"""
import io
import os
import stat
import struct
import sys
import tarfile
import time
import zipfile

faults = []
epoch = int(os.environ["SOURCE_DATE_EPOCH"]) if os.environ.get("SOURCE_DATE_EPOCH") else None


def fault(where, what):
    faults.append(f"{where}: {what}")


def check_mode(where, is_dir, mode):
    if is_dir and mode != 0o755:
        fault(where, f"directory mode {mode:04o}, not 0755")
    elif not is_dir and mode not in (0o644, 0o755):
        fault(where, f"file mode {mode:04o}, not 0644 or 0755")


def check_tar(label, fileobj):
    with tarfile.open(fileobj=fileobj, mode="r:*") as tar:
        for m in tar.getmembers():
            where = f"{label}: {m.name}"
            if (m.uid, m.gid, m.uname or "root", m.gname or "root") != (0, 0, "root", "root"):
                fault(where, f"owned by {m.uid}/{m.gid} ({m.uname}/{m.gname}), not 0/0 root/root")
            if not m.issym():
                check_mode(where, m.isdir(), m.mode)
            if epoch is not None and m.mtime != epoch:
                fault(where, f"time {m.mtime}, not SOURCE_DATE_EPOCH {epoch}")


def extra_ids(extra):
    ids, i = [], 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, i)
        ids.append((tag, extra[i + 4:i + 4 + size]))
        i += 4 + size
    return ids


def check_zip(path):
    label = os.path.basename(path)
    with open(path, "rb") as f, zipfile.ZipFile(path) as z:
        for info in z.infolist():
            where = f"{label}: {info.filename}"
            f.seek(info.header_offset + 26)
            name_len, extra_len = struct.unpack("<HH", f.read(4))
            f.seek(name_len, 1)
            local = f.read(extra_len)
            for header, extra in (("central", info.extra), ("local", local)):
                for tag, body in extra_ids(extra):
                    if tag != 0x5455:
                        fault(where, f"{header} extra field 0x{tag:04x} (only UT, 0x5455, carries no owner)")
                    elif epoch is not None and (len(body) < 5 or struct.unpack_from("<I", body, 1)[0] != epoch):
                        fault(where, f"{header} UT time is not SOURCE_DATE_EPOCH {epoch}")
            if info.create_system != 3:
                fault(where, f"made on system {info.create_system}, not Unix: no mode to unpack")
            else:
                mode = info.external_attr >> 16
                check_mode(where, stat.S_ISDIR(mode), stat.S_IMODE(mode))
            if epoch is not None:
                t = time.gmtime(epoch)
                if info.date_time != t[:5] + (t[5] // 2 * 2,):
                    fault(where, f"DOS time {info.date_time}, not SOURCE_DATE_EPOCH {epoch}")


def check_deb(path):
    label = os.path.basename(path)
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        fault(label, "not an ar archive")
        return
    i = 8
    while i + 60 <= len(data):
        header = data[i:i + 60]
        name = header[0:16].decode().strip().rstrip("/")
        mtime, uid, gid = int(header[16:28].strip()), header[28:34].strip(), header[34:40].strip()
        mode, size = int(header[40:48].strip(), 8), int(header[48:58].strip())
        body = data[i + 60:i + 60 + size]
        where = f"{label}: {name}"
        if (uid, gid) != (b"0", b"0"):
            fault(where, f"ar member owned by {uid.decode()}/{gid.decode()}, not 0/0")
        if mode != 0o100644:
            fault(where, f"ar member mode {mode:o}, not 100644")
        if epoch is not None and mtime != epoch:
            fault(where, f"ar member time {mtime}, not SOURCE_DATE_EPOCH {epoch}")
        if name.startswith(("control.tar", "data.tar")):
            check_tar(where, io.BytesIO(body))
        i += 60 + size + size % 2


for path in sys.argv[1:]:
    if path.endswith(".zip"):
        check_zip(path)
    elif path.endswith(".deb"):
        check_deb(path)
    else:
        with open(path, "rb") as f:
            check_tar(os.path.basename(path), f)

for line in faults:
    print(f"check_archives: {line}", file=sys.stderr)
sys.exit(1 if faults else 0)
