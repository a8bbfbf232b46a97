"""The release's archive normaliser and the entry check that guards it, on
small archives made here: a tarball and a zip as CPack leaves them (a
builder's owner and umask, its own order, no directory entries, the gzip
header of the moment) come out of scripts/normalise_archive.py with what
the README promises and pass tests/release/check_entries.py; and the check
refuses an archive that breaks any one promise, each fault alone."""

import gzip
import io
import os
import re
import stat
import struct
import subprocess
import sys
import tarfile
import time
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
NORMALISE = ROOT / "scripts" / "normalise_archive.py"
CHECK = ROOT / "tests" / "release" / "check_entries.py"
EPOCH = 1700000000  # the commit's time in these tests
BUILD_TIME = EPOCH + 86400 * 40


def elf(e_type, interp):
    """A 64-bit little-endian ELF header, with one PT_INTERP program header
    when interp (an executable) and none otherwise (a shared library)."""
    phnum = 1 if interp else 0
    head = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    head += struct.pack("<HHIQQQIHHHHHH", e_type, 62, 1, 0, 64 if phnum else 0, 0, 0, 64, 56,
                        phnum, 64, 0, 0)
    if interp:
        head += struct.pack("<IIQQQQQQ", 3, 4, 120, 0, 0, 28, 28, 1)
        head += b"/lib64/ld-linux-x86-64.so.2\0"
    return head + b"code"


def pe(dll):
    """An MZ stub and a PE header whose characteristics say executable image,
    and DLL when dll."""
    stub = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    characteristics = 0x0022 | (0x2000 if dll else 0)
    return stub + b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 0, 0, 0, 0, 0xF0, characteristics) + b"code"


TOP = "morvel-9.8.7-linux-x86_64"
# name: (data, whether the builder's staging tree had it executable)
TAR_FILES = {
    f"{TOP}/share/doc/morvel/README.md": (b"# morvel\n", False),
    f"{TOP}/bin/morvel-host": (elf(3, True), True),
    f"{TOP}/lib/libmorvel.so": (elf(3, False), False),
    f"{TOP}/lib/cmake/morvel/morvelConfig.cmake": (b"# config\n", False),
    f"{TOP}/include/morvel.h": (b"/* header */\n", False),
    f"{TOP}/share/doc/morvel/LICENSE": (b"license\n", False),
}
ZTOP = "morvel-9.8.7-windows-x86_64"
ZIP_FILES = {
    f"{ZTOP}/morvel.h": (b"/* header */\n", False),
    f"{ZTOP}/morvel-host.exe": (pe(False), True),
    f"{ZTOP}/README.md": (b"# morvel\n", False),
    f"{ZTOP}/morvel.dll": (pe(True), False),
    f"{ZTOP}/INSTALL.txt": (b"install\n", False),
}


def all_dirs(files):
    return {"/".join(n.split("/")[:i]) for n in files for i in range(1, n.count("/") + 1)}


def cpack_like_tar(path):
    """As CPack 3.25 writes it: the staging tree's order and modes (umask
    077), the builder's uid and names, some directories only, and gzip's
    header with this file's name and the time of the build."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as out:
        for name in [f"{TOP}/share", f"{TOP}/share/doc/morvel", f"{TOP}/lib"]:
            info = tarfile.TarInfo(name + "/")
            info.type, info.mode, info.uid, info.uname, info.mtime = tarfile.DIRTYPE, 0o700, 1000, "builder", BUILD_TIME
            out.addfile(info)
        for name, (data, exe) in TAR_FILES.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.uid, info.gid = len(data), 0o700 if exe else 0o600, 1000, 1000
            info.uname = info.gname = "builder"
            info.mtime = BUILD_TIME
            out.addfile(info, io.BytesIO(data))
    with open(path, "wb") as f, gzip.GzipFile(filename=str(path), mode="wb", fileobj=f,
                                              mtime=BUILD_TIME) as gz:
        gz.write(raw.getvalue())


def cpack_like_zip(path):
    """Files only, in the staging tree's order, with a Unix uid/gid field."""
    ux = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 1000, 4, 1000)
    with zipfile.ZipFile(path, "w") as out:
        for name, (data, exe) in ZIP_FILES.items():
            info = zipfile.ZipInfo(name, time.gmtime(BUILD_TIME)[:6])
            info.create_system = 3
            info.external_attr = (stat.S_IFREG | (0o700 if exe else 0o600)) << 16
            info.extra = ux
            out.writestr(info, data)


def check(*paths):
    return subprocess.run([sys.executable, str(CHECK), *map(str, paths)], capture_output=True,
                          text=True, env={**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)})


def test_the_normaliser_gives_what_the_check_and_the_readme_promise(tmp_path):
    tgz, zf = tmp_path / "a.tar.gz", tmp_path / "a.zip"
    cpack_like_tar(tgz)
    cpack_like_zip(zf)
    before = check(tgz, zf)
    assert before.returncode == 1, "the CPack-like archives already pass: the check checks nothing"
    subprocess.run([sys.executable, str(NORMALISE), str(tgz), str(zf)], check=True,
                   env={**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)})
    after = check(tgz, zf)
    assert after.returncode == 0, after.stderr

    # The same promises read directly, and the contents unchanged.
    head = tgz.read_bytes()[:10]
    assert head[3] & 0x08 == 0 and struct.unpack_from("<I", head, 4)[0] == EPOCH
    with tarfile.open(tgz) as tar:
        members = tar.getmembers()
        names = [m.name for m in members]
        assert names == sorted(all_dirs(TAR_FILES) | set(TAR_FILES))
        for m in members:
            assert (m.uid, m.gid, m.uname, m.gname, m.mtime) == (0, 0, "root", "root", EPOCH)
            want = 0o755 if m.isdir() or TAR_FILES[m.name][1] else 0o644
            assert m.mode == want, m.name
            if m.isfile():
                assert tar.extractfile(m).read() == TAR_FILES[m.name][0]
    with zipfile.ZipFile(zf) as z:
        infos = z.infolist()
        assert [i.filename.rstrip("/") for i in infos] == sorted(all_dirs(ZIP_FILES) | set(ZIP_FILES))
        assert infos[0].filename == ZTOP + "/" and infos[0].is_dir()
        for i in infos:
            mode = i.external_attr >> 16
            want = 0o755 if i.is_dir() or ZIP_FILES[i.filename][1] else 0o644
            assert stat.S_IMODE(mode) == want, i.filename
            if not i.is_dir():
                assert z.read(i) == ZIP_FILES[i.filename][0]


# --- each promise broken alone: the check names it.

def write_tar(path, order=sorted, gzip_time=EPOCH, gzip_name="", drop=(), modes=None, owner=0,
              times=None):
    entries = sorted(all_dirs(TAR_FILES) | set(TAR_FILES))
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as out:
        for name in order(entries):
            if name in drop:
                continue
            info = tarfile.TarInfo(name)
            info.uid = info.gid = owner
            info.uname = info.gname = "root" if owner == 0 else "builder"
            info.mtime = (times or {}).get(name, EPOCH)
            if name in TAR_FILES:
                data, exe = TAR_FILES[name]
                info.mode = (modes or {}).get(name, 0o755 if exe else 0o644)
                info.size = len(data)
                out.addfile(info, io.BytesIO(data))
            else:
                info.type, info.mode = tarfile.DIRTYPE, (modes or {}).get(name, 0o755)
                out.addfile(info)
    with open(path, "wb") as f, gzip.GzipFile(filename=gzip_name, mode="wb", fileobj=f,
                                              mtime=gzip_time) as gz:
        gz.write(raw.getvalue())


def write_zip(path, order=sorted, drop=(), modes=None):
    entries = sorted(all_dirs(ZIP_FILES) | set(ZIP_FILES))
    ut = struct.pack("<HHBI", 0x5455, 5, 1, EPOCH)
    with zipfile.ZipFile(path, "w") as out:
        for name in order(entries):
            if name in drop:
                continue
            is_dir = name not in ZIP_FILES
            info = zipfile.ZipInfo(name + "/" if is_dir else name, time.gmtime(EPOCH)[:6])
            info.create_system, info.extra = 3, ut
            if is_dir:
                info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
                out.writestr(info, b"")
            else:
                data, exe = ZIP_FILES[name]
                info.external_attr = (stat.S_IFREG | (modes or {}).get(name, 0o755 if exe else 0o644)) << 16
                out.writestr(info, data)


def swap_last_two(names):
    return names[:-2] + names[-2:][::-1]


FAULTS = [
    ("tar_unsorted", lambda p: write_tar(p, order=swap_last_two), "not in name order"),
    ("tar_gzip_time_of_the_build", lambda p: write_tar(p, gzip_time=BUILD_TIME),
     f"gzip time {BUILD_TIME}, not SOURCE_DATE_EPOCH {EPOCH}"),
    ("tar_gzip_time_zero", lambda p: write_tar(p, gzip_time=0), "gzip time 0, not SOURCE_DATE_EPOCH"),
    ("tar_gzip_names_a_file", lambda p: write_tar(p, gzip_name="a.tar"), "gzip header names a file"),
    ("tar_without_its_top_directory", lambda p: write_tar(p, drop={TOP}),
     f"{TOP}/bin: its directory {TOP}/ is not listed before it"),
    ("tar_program_0644", lambda p: write_tar(p, modes={f"{TOP}/bin/morvel-host": 0o644}),
     "bin/morvel-host: a program at mode 0644, not 0755"),
    ("tar_library_0755", lambda p: write_tar(p, modes={f"{TOP}/lib/libmorvel.so": 0o755}),
     "lib/libmorvel.so: file mode 0755, not 0644"),
    ("tar_directory_0700", lambda p: write_tar(p, modes={f"{TOP}/lib": 0o700}),
     "lib: directory mode 0700, not 0755"),
    ("tar_owned_by_the_builder", lambda p: write_tar(p, owner=1000), "owned by 1000/1000 \\(builder/builder\\)"),
    ("tar_entry_time_of_the_build", lambda p: write_tar(p, times={f"{TOP}/include/morvel.h": BUILD_TIME}),
     f"include/morvel.h: time {BUILD_TIME}, not SOURCE_DATE_EPOCH"),
    ("zip_unsorted", lambda p: write_zip(p, order=swap_last_two), "not in name order"),
    ("zip_without_its_top_directory", lambda p: write_zip(p, drop={ZTOP}),
     f"{ZTOP}/INSTALL.txt: its directory {ZTOP}/ is not listed before it"),
    ("zip_program_0644", lambda p: write_zip(p, modes={f"{ZTOP}/morvel-host.exe": 0o644}),
     "morvel-host.exe: a program at mode 0644, not 0755"),
    ("zip_dll_0755", lambda p: write_zip(p, modes={f"{ZTOP}/morvel.dll": 0o755}),
     "morvel.dll: file mode 0755, not 0644"),
]


@pytest.mark.parametrize("suffix", [".tar.gz", ".zip"])
def test_the_faultless_fixture_passes(tmp_path, suffix):
    path = tmp_path / f"good{suffix}"
    (write_tar if suffix == ".tar.gz" else write_zip)(path)
    result = check(path)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("name,make,message", FAULTS, ids=[f[0] for f in FAULTS])
def test_the_check_refuses_each_fault(tmp_path, name, make, message):
    path = tmp_path / (name + (".tar.gz" if name.startswith("tar") else ".zip"))
    make(path)
    result = check(path)
    assert result.returncode == 1
    assert re.search(message, result.stderr), result.stderr
    # The fault alone: one kind of complaint, not a cascade.
    assert len(set(re.sub(r"^check_archives: [^:]+: ", "", l).split(":")[-1]
                   for l in result.stderr.splitlines())) == 1, result.stderr
