"""morvel-host compare as a user meets it: a copy of our library agrees bit
for bit, a wrong build is caught and measured (every figure of the table
computed again here from the CSV and from `morvel-host call` on the
printed worst state), every write is checked and a long run shows its
progress on a terminal only."""

import csv
import math
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest

HOST = os.environ["MORVEL_HOST"]
LIBRARY = os.environ["MORVEL_LIBRARY"]
RATE_FAULT = os.environ["MORVEL_RATE_FAULT_LIBRARY"]  # r(2) (1 + 2^-40) above 1000 K
# Writes past V and past the m zeros (the first -0), over the enthalpy's T;
# M is NaN for n = 0.
FRAME_FAULT = os.environ["MORVEL_FRAME_FAULT_LIBRARY"]
# V is 3 V, the enthalpy writes KIN(4), the heat capacity reads what KIN(4)
# points at (times 0).
SUBTLE_FAULT = os.environ["MORVEL_SUBTLE_FAULT_LIBRARY"]
# Ends, crashes or hangs on its fifth viscosity call, or as it is loaded,
# as MORVEL_FAULT_STOP says.
STOP_FAULT = os.environ["MORVEL_STOP_FAULT_LIBRARY"]
EXPORTS = [l for l in (Path(__file__).parents[2] / "frame" / "exports.txt").read_text().splitlines()
           if l and not l.startswith("#")]
ROW = re.compile(r"^(MORVEL_\w+) +(\S+) +(\d+) +([0-9.]+) +(\d+|NaN) +(\S+)(?:  (.*))?$", re.M)


def host(*args, **kw):
    return subprocess.run([HOST, *args], capture_output=True, text=True, **kw)


def table(out):
    return {(m[1], m[2]): dict(states=int(m[3]), share=m[4], ulp=m[5], relative=m[6], worst=m[7])
            for m in ROW.finditer(out)}


def ordered(x):
    """The double's place on the line -inf ... -0, +0 ... +inf."""
    b = struct.unpack("<q", struct.pack("<d", x))[0]
    return -1 - (b & 0x7FFFFFFFFFFFFFFF) if b < 0 else b


def states_of(out):
    m = re.search(r"^states: (\d+) random \(seed \d+\), (\d+) at the edges(?:, (\d+) hostile)?;", out, re.M)
    return sum(int(g) for g in m.groups() if g)


def called(library, options, label):
    """One output of `morvel-host call MORVEL_PUGCTSL` with these options."""
    r = host("call", "MORVEL_PUGCTSL", "--library", library, *options.split())
    assert r.returncode == 0, r.stderr
    return float(re.search(rf"^{re.escape(label)} += (\S+) ", r.stdout, re.M).group(1))


def test_a_copy_of_our_library_agrees_bit_for_bit(tmp_path):
    shutil.copy(LIBRARY, tmp_path)
    copy = str(tmp_path / Path(LIBRARY).name)
    r = host("compare", copy, "--states", "3000", "--hostile")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""  # no progress line off a terminal
    assert "note:" not in r.stdout  # loaded apart from ours
    rows = table(r.stdout)
    assert sorted({e for e, _ in rows}) == sorted(EXPORTS)
    assert len(rows) == 16  # M, dH(1..3), S(1..4), r(1..3), rc, H, C, zero(1..m), V
    n = states_of(r.stdout)
    assert n > 3000
    for key, row in rows.items():
        assert (row["states"], row["share"], row["ulp"], row["relative"], row["worst"]) == \
            (n, "1", "0", "0", None), key
    assert f"agrees: every output within 0 ulp on all {n} states" in r.stdout
    assert re.search(rf"^{n} states, {2 * 7 * n} calls in [0-9.]+ s$", r.stdout, re.M)

    # The very file loaded as ours is said to be compared with itself.
    same = host("compare", LIBRARY, "--states", "10")
    assert same.returncode == 0
    assert "note: the other is the library already loaded as ours" in same.stdout


def test_a_wrong_rate_is_named_measured_and_shown(tmp_path):
    diffs = tmp_path / "diffs.csv"
    r = host("compare", RATE_FAULT, "--states", "20000", "--csv", str(diffs))
    assert r.returncode == 1, r.stdout + r.stderr
    rows = table(r.stdout)
    n = states_of(r.stdout)
    wrong = rows.pop(("MORVEL_PUGCTSL", "r(2)"))
    for key, row in rows.items():
        assert (row["share"], row["ulp"], row["worst"]) == ("1", "0", None), key
    assert re.findall(r"^differs: .*$", r.stdout, re.M) == [
        f"differs: MORVEL_PUGCTSL r(2) by {wrong['ulp']} ulp (tolerance 0)"]

    # Every differing state is in the file, with figures that follow from
    # its two values; the fault lives above 1000 K only.
    with open(diffs, newline="") as f:
        lines = list(csv.DictReader(f))
    assert {(l["export"], l["output"]) for l in lines} == {("MORVEL_PUGCTSL", "r(2)")}
    assert all(float(l["T"]) > 1000 for l in lines)
    for l in lines:
        a, b = float(l["ours"]), float(l["other"])
        assert b == a * (1 + 2**-40)
        assert int(l["ulp"]) == abs(ordered(a) - ordered(b))
        assert float(l["relative"]) == pytest.approx(abs(a - b) / max(abs(a), abs(b)), rel=1e-12)
    # A fifth of the random states lie above 1000 K.
    assert 0.17 < len(lines) / n < 0.23
    assert wrong["states"] == n
    assert wrong["share"] == f"0.{(n - len(lines)) * 10**6 // n:06d}"
    assert wrong["relative"] == f"{max(float(l['relative']) for l in lines):.3g}"

    # The worst state, pasted into `call`, gives both libraries' values again.
    largest = max(int(l["ulp"]) for l in lines)
    first = next(l for l in lines if int(l["ulp"]) == largest)
    assert int(wrong["ulp"]) == largest
    assert wrong["worst"] == " ".join(f"--{q} {first[q]}" for q in ["T", "P"]) + \
        f" --y {first['y1']},{first['y2']},{first['y3']},{first['y4']} --c {first['c']}"
    ours = called(LIBRARY, wrong["worst"], "r(2)")
    theirs = called(RATE_FAULT, wrong["worst"], "r(2)")
    assert (ours, theirs) == (float(first["ours"]), float(first["other"]))
    assert abs(ordered(ours) - ordered(theirs)) == largest

    # Within a tolerance of the largest difference it agrees; one ulp less,
    # it does not.
    ok = host("compare", RATE_FAULT, "--states", "20000", "--tolerance", str(largest))
    assert ok.returncode == 0, ok.stdout
    assert f"agrees: every output within {largest} ulp on all {n} states" in ok.stdout
    assert host("compare", RATE_FAULT, "--states", "20000",
                "--tolerance", str(largest - 1)).returncode == 1


def test_frame_misuse_and_a_nan_are_counted_on_the_edges():
    # The edges alone: n = 0 on 2 temperatures x 2 compositions, m = 0 once
    # (the run of m from 0 to 320); every other edge state has n = m = 4.
    r = host("compare", FRAME_FAULT, "--states", "0")
    assert r.returncode == 1
    n = states_of(r.stdout)
    m = table(r.stdout)[("MORVEL_PUAVMOLW", "M")]
    assert (m["share"], m["ulp"], m["relative"]) == (f"0.{(n - 4) * 10**6 // n:06d}", "NaN", "NaN")
    assert m["worst"].endswith(" --n 0")
    # -0 for 0: one ulp, no relative difference, wherever m > 0.
    z = table(r.stdout)[("MORVEL_PUGISOPP", "zero(1..m)")]
    assert (z["share"], z["ulp"], z["relative"]) == (f"0.{1 * 10**6 // n:06d}", "1", "0")
    assert z["worst"].endswith(" --m 4")
    assert f"the other: MORVEL_PUGISOPP wrote outside its outputs on {n - 1} of {n} states" in r.stdout
    assert f"the other: MORVEL_PUGVISC wrote outside its outputs on {n} of {n} states" in r.stdout
    assert f"the other: MORVEL_PUGENTHM changed its inputs on {n} of {n} states" in r.stdout
    assert "differs: MORVEL_PUAVMOLW M by NaN ulp (tolerance 0)" in r.stdout


def test_the_same_seed_gives_the_same_states_another_seed_others():
    worst = lambda *seed: table(host("compare", RATE_FAULT, "--states", "2000", *seed).stdout)[
        ("MORVEL_PUGCTSL", "r(2)")]["worst"]
    assert worst() == worst("--seed", "1")
    assert worst() != worst("--seed", "2")


def test_a_nan_against_a_number_is_beyond_the_largest_tolerance():
    # Every numeric difference lies within 2^64 - 1 ulp; the molar mass of
    # no components, NaN against 0, does not.
    top = str(2**64 - 1)
    r = host("compare", FRAME_FAULT, "--states", "0", "--tolerance", top)
    assert r.returncode == 1
    assert f"differs: MORVEL_PUAVMOLW M by NaN ulp (tolerance {top})" in r.stdout
    assert "agrees" not in r.stdout


def test_subtle_misuse_is_measured_and_reported(tmp_path):
    r = host("compare", SUBTLE_FAULT, "--states", "50000")
    assert r.returncode == 1, r.stdout + r.stderr
    n = states_of(r.stdout)
    rows = table(r.stdout)
    # 3 V against V: 2/3 of the larger magnitude.
    assert rows[("MORVEL_PUGVISC", "V")]["relative"] == "0.667"
    # What KIN(4) points at is a guard on every state, whatever the layout
    # of the frame (one a chunk of 4096 states): the spare entries never
    # point at a quantity.
    c = rows[("MORVEL_PUGHCAPMCV", "C")]
    assert (c["share"], c["ulp"], c["relative"]) == ("0.000000", "NaN", "NaN")
    # The position lists are the library's inputs too.
    assert re.search(rf"^the other: MORVEL_PUGENTHM changed its inputs on {n} of {n} states, "
                     r"first at KIN\(4\) on state 1: --T ", r.stdout, re.M), r.stdout
    # YOUT(0), before the frame, on exactly the states above 1000 K: those
    # whose r(2) the rate fault changes.
    diffs = tmp_path / "diffs.csv"
    host("compare", RATE_FAULT, "--states", "50000", "--csv", str(diffs))
    with open(diffs, newline="") as f:
        hot = [l for l in csv.DictReader(f)]
    first = hot[0]
    assert re.search(rf"^the other: MORVEL_PUGCTHT wrote outside its outputs on {len(hot)} of {n} "
                     rf"states, first at YOUT\(0\), before the first output on state {first['state']}: "
                     rf"--T {first['T']} --P {first['P']}$", r.stdout, re.M), r.stdout
    assert "agrees" not in r.stdout


def fifth_state_of_seed_1(tmp_path):
    """State 5 of `--states 10` as `call` options for the viscosity, from the
    CSV of a library whose V differs on every state."""
    diffs = tmp_path / "diffs.csv"
    host("compare", SUBTLE_FAULT, "--states", "10", "--csv", str(diffs))
    with open(diffs, newline="") as f:
        line = next(l for l in csv.DictReader(f)
                    if l["export"] == "MORVEL_PUGVISC" and l["state"] == "5")
    return f"--T {line['T']} --P {line['P']} --y {line['y1']},{line['y2']},{line['y3']},{line['y4']} --n {line['n']}"


@pytest.mark.parametrize(
    "how, message",
    [
        ("exit", r"ended its process with exit status 0 in MORVEL_PUGVISC on state 5: (.*)"),
        ("_exit", r"ended its process with exit status 0 in MORVEL_PUGVISC on state 5: (.*)"),
        ("abort", r"crashed with signal 6 \(SIGABRT\) in MORVEL_PUGVISC on state 5: (.*)"),
        ("past", r"crashed with signal 11 \(SIGSEGV\) at YOUT\(\d+\), past the end of its frame, "
                 r"in MORVEL_PUGVISC on state 5: (.*)"),
        # A read of XIN(-999): the fault's position, before the frame, named as
        # the frame's positions are.
        ("before", r"crashed with signal 11 \(SIGSEGV\) at XIN\(-999\), before its frame, "
                   r"in MORVEL_PUGVISC on state 5: (.*)"),
        ("hang", r"did not return from MORVEL_PUGVISC within 0.5 s on state 5: (.*)"),
        ("load-exit", r"ended its process with exit status 0 while loading()"),
        ("load-hang", r"did not finish loading within 0.5 s()"),
    ],
)
def test_a_library_that_ends_crashes_or_hangs_is_named_with_the_state(how, message, tmp_path):
    r = host("compare", STOP_FAULT, "--states", "10", "--time-limit", "0.5",
             env={**os.environ, "MORVEL_FAULT_STOP": how}, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    said = re.search(f"^morvel-host: library '{re.escape(STOP_FAULT)}' {message}$", r.stderr, re.M)
    assert said, r.stderr
    assert "agrees" not in r.stdout and "MORVEL_PUGVISC  " not in r.stdout
    if not how.startswith("load"):
        # The state named is the fifth indeed, and the run says how far it came.
        assert said.group(1) == fifth_state_of_seed_1(tmp_path)
        assert "the comparison ends there, after 0 of 431 states" in r.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["--states", "-1"], "--states: '-1' is not a whole number of states"),
        (["--states", "010x"], "--states: '010x' is not a whole number of states"),
        (["--states", ""], "--states: '' is not a whole number of states"),
        (["--states", " 5"], "--states: ' 5' is not a whole number of states"),
        (["--states", "5 "], "--states: '5 ' is not a whole number of states"),
        (["--states", "1e400"], "--states: '1e400' is not a whole number of states"),
        (["--states", str(2**64)], f"--states: '{2**64}' is not a whole number of states"),
        # Counts whose sum with the edge states would pass 2^64.
        (["--states", "18446744073709551195"],
         "--states: '18446744073709551195' is more than 1000000000000000000 states"),
        (["--states", str(2**64 - 1)], f"--states: '{2**64 - 1}' is more than 1000000000000000000"),
        (["--states", "1000000000000000001"], "is more than 1000000000000000000 states"),
        (["--seed", "1.5"], "--seed: '1.5' is not a whole number"),
        (["--tolerance", "-1"], "--tolerance: '-1' is not a whole number of ulp"),
        (["--tolerance", "nan"], "--tolerance: 'nan' is not a whole number of ulp"),
        (["--time-limit", "0"], "--time-limit: '0' is not a number of seconds above 0"),
        (["--time-limit", "-1"], "--time-limit: '-1' is not a number of seconds above 0"),
        (["--time-limit", "nan"], "--time-limit: 'nan' is not a number of seconds"),
        (["--time-limit", "inf"], "--time-limit: 'inf' is not a number of seconds"),
        (["--time-limit", "1e3"], "--time-limit: '1e3' is not a number of seconds"),
        (["--time-limit", "86401"], "--time-limit: '86401' is not a number of seconds above 0 and at most 86400"),
        (["--time-limit", "2s"], "--time-limit: '2s' is not a number of seconds"),
        (["--csv", ""], "--csv: the file name is empty"),
        (["--csv", "/nonexistent/dir/d.csv"], "--csv /nonexistent/dir/d.csv: cannot open the file: "),
        # What the file would be renamed over, checked before the run.
        (["--csv", "/dev/full"], "--csv /dev/full: is not a regular file"),
        (["--csv", "{dir}"], "--csv {dir}: is a directory"),
        (["--csv", "{dir}/locked.csv"], "--csv {dir}/locked.csv: the file is read-only"),
    ],
)
def test_a_refused_command_line_is_exit_2(args, message, tmp_path):
    (tmp_path / "locked.csv").write_text("an earlier run")
    (tmp_path / "locked.csv").chmod(0o444)
    args = [a.replace("{dir}", str(tmp_path)) for a in args]
    r = host("compare", RATE_FAULT, *args, timeout=60)
    assert r.returncode == 2
    assert message.replace("{dir}", str(tmp_path)) in r.stderr
    assert r.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["locked.csv"]
    assert (tmp_path / "locked.csv").read_text() == "an earlier run"


def test_an_empty_library_name_is_refused():
    # Loaded as it stands, an empty name is the host program itself.
    r = host("compare", "")
    assert (r.returncode, r.stdout) == (2, "")
    assert "OTHER, the other library's file name, is empty" in r.stderr
    r = host("compare", RATE_FAULT, "--library", "")
    assert (r.returncode, r.stdout) == (2, "")
    assert "--library: the file name is empty" in r.stderr


def test_every_write_is_checked(tmp_path):
    with open("/dev/full", "w") as full:
        r = subprocess.run([HOST, "compare", LIBRARY, "--states", "10"], stdout=full,
                           stderr=subprocess.PIPE, text=True)
    assert r.returncode == 1
    assert "cannot write the comparison to standard output: No space left on device" in r.stderr
    # A file-size limit cuts the differences short: the run fails, and the
    # earlier file stays as it was, with no temporary file beside it.
    diffs = tmp_path / "diffs.csv"
    diffs.write_text("an earlier run")

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

    r = subprocess.run([HOST, "compare", RATE_FAULT, "--states", "20000", "--csv", str(diffs)],
                       capture_output=True, text=True, preexec_fn=limit)
    assert r.returncode == 1
    assert f"morvel-host: cannot write {diffs}: File too large" in r.stderr
    assert "agrees" not in r.stdout
    assert [p.name for p in tmp_path.iterdir()] == ["diffs.csv"]
    assert diffs.read_text() == "an earlier run"
    # Without the limit the same run replaces it whole.
    r = host("compare", RATE_FAULT, "--states", "20000", "--csv", str(diffs))
    assert r.returncode == 1 and "differs: MORVEL_PUGCTSL r(2)" in r.stdout
    assert diffs.stat().st_size > 20000
    assert [p.name for p in tmp_path.iterdir()] == ["diffs.csv"]


def test_an_interrupt_ends_the_run_with_the_differences_found(tmp_path):
    # A run of 10^12 states, interrupted once it writes its file: it ends
    # after the chunk in hand, as a failure, with every row whole in place.
    diffs = tmp_path / "diffs.csv"
    p = subprocess.Popen([HOST, "compare", RATE_FAULT, "--states", str(10**12), "--csv",
                          str(diffs)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True)
    # Its temporary file appears once both libraries are loaded.
    while not any(f.name.startswith(".diffs.csv.") for f in tmp_path.iterdir()):
        time.sleep(0.01)
    time.sleep(0.5)
    os.killpg(p.pid, signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 1, err
    said = re.search(r"^morvel-host: interrupted: the comparison ends there, after (\d+) of "
                     rf"\d+ states; {re.escape(str(diffs))} holds the differences up to there$",
                     err, re.M)
    assert said, err
    assert "agrees" not in out and "ended its process" not in err
    assert [f.name for f in tmp_path.iterdir()] == ["diffs.csv"]
    with open(diffs, newline="") as f:
        lines = list(csv.reader(f))
    assert lines[0][:3] == ["export", "output", "state"]
    assert all(len(l) == 17 for l in lines)
    assert all(int(l[2]) <= int(said.group(1)) for l in lines[1:])


def test_a_long_run_shows_its_progress_on_a_terminal(on_terminal):
    status, seen = on_terminal([HOST, "compare", LIBRARY, "--states", "1500000"])
    assert status == 0
    shown = re.findall(rb"\r  (\d+) of (\d+) states ", seen)
    assert shown, seen
    done = [int(d) for d, _ in shown]
    totals = {int(t) for _, t in shown}
    assert done == sorted(done) and len(totals) == 1 and totals.pop() > 1500000
    assert seen.endswith(b"\r\033[K")
