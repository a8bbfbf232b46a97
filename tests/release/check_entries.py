#!/usr/bin/env python3
"""Fails when an entry of a release archive says anything about who built it
or where, or breaks the order a reproducible archive keeps: in a tarball
(and in both tarballs of a Debian package, and its ar members) an owner
other than 0/0 root/root, in a zip any extra field but the extended
timestamp (the Unix ones carry a uid and a gid, the Windows security one an
owner); a mode other than 0755 for directories and programs (ELF and PE
executables, #! scripts) and 0644 for every other file; entries out of the
byte order of their names, or an entry whose parent directory is not listed
before it (the zip's top directory too); a gzip header with a file name;
and, when SOURCE_DATE_EPOCH is set, an entry's time or a release tarball's
gzip time other than it (a Debian package's members may carry gzip time 0,
which names no time either).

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


def is_program(data):
    """A file the system runs: an ELF executable (ET_EXEC, or ET_DYN with an
    interpreter, as a position-independent executable has; a shared library
    has none), a PE image without the DLL flag, or a #! script."""
    if data.startswith(b"#!"):
        return True
    if data.startswith(b"\x7fELF") and len(data) >= 64 and data[4] == 2 and data[5] == 1:
        e_type, = struct.unpack_from("<H", data, 16)
        if e_type == 2:
            return True
        if e_type != 3:
            return False
        phoff, = struct.unpack_from("<Q", data, 32)
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
        for i in range(phnum):
            at = phoff + i * phentsize
            if at + 4 <= len(data) and struct.unpack_from("<I", data, at)[0] == 3:  # PT_INTERP
                return True
        return False
    if data.startswith(b"MZ") and len(data) >= 64:
        pe, = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] == b"PE\0\0" and pe + 24 <= len(data):
            characteristics, = struct.unpack_from("<H", data, pe + 22)
            return bool(characteristics & 0x0002) and not characteristics & 0x2000
    return False


def check_mode(where, is_dir, mode, data):
    if is_dir:
        if mode != 0o755:
            fault(where, f"directory mode {mode:04o}, not 0755")
    elif is_program(data):
        if mode != 0o755:
            fault(where, f"a program at mode {mode:04o}, not 0755")
    elif mode != 0o644:
        fault(where, f"file mode {mode:04o}, not 0644 (not a program)")


def check_order(label, names):
    """names: the entries as listed, directories with or without their
    trailing slash.  Byte order of the names, each parent directory listed
    before what it holds."""
    stripped = [n.rstrip("/") for n in names]
    for before, after in zip(stripped, stripped[1:]):
        if after.encode() < before.encode():
            fault(label, f"{after} listed after {before}: the entries are not in name order")
            break
    seen = set()
    for name in stripped:
        parent = name.rpartition("/")[0]
        if parent not in ("", ".") and parent not in seen:
            fault(label, f"{name}: its directory {parent}/ is not listed before it")
        seen.add(name)


def check_gzip(label, data, times):
    """The fixed header of a gzip stream: FNAME unset, MTIME one of times."""
    if data[:3] != b"\x1f\x8b\x08":
        fault(label, "not a gzip stream")
        return
    flags, mtime = data[3], struct.unpack_from("<I", data, 4)[0]
    if flags & 0x08:
        fault(label, "the gzip header names a file")
    if epoch is not None and mtime not in times:
        fault(label, f"gzip time {mtime}, not SOURCE_DATE_EPOCH {epoch}")


def check_tar(label, fileobj, in_order=True):
    with tarfile.open(fileobj=fileobj, mode="r:*") as tar:
        members = tar.getmembers()
        for m in members:
            where = f"{label}: {m.name}"
            if (m.uid, m.gid, m.uname or "root", m.gname or "root") != (0, 0, "root", "root"):
                fault(where, f"owned by {m.uid}/{m.gid} ({m.uname}/{m.gname}), not 0/0 root/root")
            if not m.issym():
                data = tar.extractfile(m).read() if m.isfile() else b""
                check_mode(where, m.isdir(), m.mode, data)
            if epoch is not None and m.mtime != epoch:
                fault(where, f"time {m.mtime}, not SOURCE_DATE_EPOCH {epoch}")
        if in_order:
            check_order(label, [m.name for m in members])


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
                is_dir = stat.S_ISDIR(mode)
                check_mode(where, is_dir, stat.S_IMODE(mode), b"" if is_dir else z.read(info))
            if epoch is not None:
                t = time.gmtime(epoch)
                if info.date_time != t[:5] + (t[5] // 2 * 2,):
                    fault(where, f"DOS time {info.date_time}, not SOURCE_DATE_EPOCH {epoch}")
        check_order(label, [info.filename for info in z.infolist()])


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
        if name.endswith(".gz"):
            check_gzip(where, body, (0, epoch))
        # dpkg finds the control files by name; CPack writes them in an order
        # of its own (md5sums, control, then the scripts), the same in every
        # build.  The installed tree, data.tar, is in name order.
        if name.startswith(("control.tar", "data.tar")):
            check_tar(where, io.BytesIO(body), in_order=name.startswith("data.tar"))
        i += 60 + size + size % 2


for path in sys.argv[1:]:
    if path.endswith(".zip"):
        check_zip(path)
    elif path.endswith(".deb"):
        check_deb(path)
    else:
        with open(path, "rb") as f:
            if path.endswith(".gz"):
                check_gzip(os.path.basename(path), f.read(10), (epoch,))
                f.seek(0)
            check_tar(os.path.basename(path), f)

for line in faults:
    print(f"check_archives: {line}", file=sys.stderr)
sys.exit(1 if faults else 0)
