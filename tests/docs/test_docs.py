"""README.md and docs/ against the tree and a run: every shown output as a
run prints it (scripts/docs --check), the case-file and column tables as the
host's field and column tables make them, the file list of architecture.md
as git holds the tree, and the links and limits the README promises.

MORVEL_HOST names the built morvel-host; its directory is the build the
pages' commands run against."""

import importlib.machinery
import importlib.util
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
DOCS = SOURCE / "docs"
HOST = os.environ.get("MORVEL_HOST", str(SOURCE / "build" / "default" / "morvel-host"))
BUILD = Path(HOST).resolve().parent
PYTHON = "/usr/bin/python3" if Path("/usr/bin/python3").exists() else sys.executable


def host(*args, **kw):
    return subprocess.run([HOST, *args], capture_output=True, text=True, timeout=120, **kw)


def docs_script(*args):
    return subprocess.run([PYTHON, str(SOURCE / "scripts" / "docs"), "--build", str(BUILD), *args],
                          capture_output=True, text=True, timeout=900)


def section(text, heading):
    """The body of the Markdown section under `heading`, to the next heading
    of the same or a higher level."""
    lines = text.split("\n")
    level = len(heading) - len(heading.lstrip("#"))
    start = lines.index(heading) + 1
    end = len(lines)
    fenced = False
    for i in range(start, len(lines)):
        if lines[i].lstrip().startswith(("```", "~~~")):
            fenced = not fenced
        m = re.match(r"^(#+) ", lines[i])
        if m and not fenced and len(m.group(1)) <= level:
            end = i
            break
    return "\n".join(lines[start:end]).strip("\n")


def table_rows(text, first_header):
    """The rows of the Markdown table whose header starts `| first_header |`,
    as lists of stripped cells."""
    lines = text.split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith(f"| {first_header} |"))
    rows = []
    for l in lines[start + 2:]:
        if not l.startswith("|"):
            break
        rows.append([c.strip() for c in l.strip().strip("|").split("|")])
    return rows


def unquote(cell):
    return cell.strip("`")


# --- every shown output is what a run prints

def test_every_shown_output_is_what_a_run_prints():
    r = docs_script("--check")
    assert r.returncode == 0, r.stdout + r.stderr


PAGE = """# a page

```console
$ build/default/morvel-host call MORVEL_PUGVISC --T 300 --y 0,0,0,1
V      = {shown}   Pa s
```

```pycon
>>> import morvel
>>> morvel.molar_mass([1, 0, 0, 0])
{prompt}
```
"""


@pytest.mark.parametrize("shown, prompt, stale_line", [
    ("2.2075618178142452e-05", "54.092", None),  # as the run prints it
    ("2.20756e-05", "54.092", None),            # to the digits shown
    ("2.20757e-05", "54.092", 5),                # a digit changed by hand
    ("2.2075618178142453e-05", "54.092", 5),     # the last digit
    ("2.2075618178142452e-05", "54.093", 11),    # the prompt's output
])
def test_a_changed_number_names_its_page_and_line(tmp_path, shown, prompt, stale_line):
    page = tmp_path / "page.md"
    page.write_text(PAGE.format(shown=shown, prompt=prompt))
    r = docs_script("--check", str(page))
    if stale_line is None:
        assert r.returncode == 0, r.stdout + r.stderr
        return
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"{page}:{stale_line}: out of date" in r.stdout, r.stdout
    # --rewrite writes the run's output in, after which the page checks.
    assert docs_script("--rewrite", str(page)).returncode == 0
    assert "2.2075618178142452e-05" in page.read_text() and "\n54.092\n" in page.read_text()
    r = docs_script("--check", str(page))
    assert r.returncode == 0, r.stdout + r.stderr


def checker():
    """scripts/docs as a module, for its comparison functions."""
    path = str(SOURCE / "scripts" / "docs")
    loader = importlib.machinery.SourceFileLoader("docs_checker", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


CHECKER = checker()


@pytest.mark.parametrize("shown, got, same", [
    ("1.5e-06", "1.5e-06", True),
    ("1.5e-06", "1.5000004e-06", True),  # to the digits shown
    ("1.5e-06", "1.5e-07", False),       # the exponent
    ("1.5e-06", "1.6e-06", False),
    ("0.0028731", "0.00287314", True),
    ("0.0028731", "0.0028732", False),
    ("-0.000", "0.0001", True),          # a zero shown, of either sign
    ("8192", "8193", False),
    ("1.1e+01", "10.5", False),
])
def test_a_number_matches_to_the_digits_the_page_shows(shown, got, same):
    assert CHECKER.number_matches(shown, got) is same


@pytest.mark.parametrize("shown, got, same", [
    # Timings and rates are masked ...
    ("export calls 1160, passes of the gas 45, wall time 0.012 s, 9.67e+04 calls/s",
     "export calls 1160, passes of the gas 45, wall time 0.305 s, 3.8e+03 calls/s", True),
    ("100421 states, 1405894 calls in 0.159 s", "100421 states, 1405894 calls in 2.5 s", True),
    ("3 of 3 cases ran in 0.2 s on 2 threads (15 cases/s): 3 ok",
     "3 of 3 cases ran in 1.7 s on 2 threads (1.76 cases/s): 3 ok", True),
    # ... the counts beside them are not.
    ("export calls 1160, passes of the gas 45, wall time 0.012 s, 9.67e+04 calls/s",
     "export calls 1161, passes of the gas 45, wall time 0.012 s, 9.67e+04 calls/s", False),
    ("export calls 1160, passes of the gas 45, wall time 0.012 s, 9.67e+04 calls/s",
     "export calls 1160, passes of the gas 46, wall time 0.012 s, 9.67e+04 calls/s", False),
    ("100421 states, 1405894 calls in 0.159 s", "100421 states, 1405895 calls in 0.159 s", False),
    ("3 of 3 cases ran in 0.2 s on 2 threads (15 cases/s): 3 ok",
     "3 of 3 cases ran in 0.2 s on 3 threads (15 cases/s): 3 ok", False),
    # Words word for word, runs of spaces as one.
    ("V      = 2.2e-05   Pa s", "V = 2.2e-05 Pa s", True),
    ("V      = 2.2e-05   Pa s", "V      = 2.2e-05   Pa", False),
    ("r(2)  1", "r(3)  1", False),
])
def test_a_line_matches_but_for_timings(shown, got, same):
    assert CHECKER.line_matches(shown, got) is same


@pytest.mark.parametrize("shown, got, at", [
    (["a 1", "b 2"], ["a 1", "b 2"], None),
    (["a 1", "b 2", "c 3"], ["a 1", "b 2"], 2),  # the page shows a line more
    (["a 1", "b 2"], ["a 1", "b 2", "c 3"], 2),  # the run prints a line more
    (["a 1", "b 2"], ["a 1", "b 3"], 1),
    ([], ["a 1"], 0),
])
def test_the_first_line_out_of_date_is_found(shown, got, at):
    step = CHECKER.Step("shell", "true", 1, 2)
    step.output, step.got_lines = shown, got
    assert CHECKER.first_mismatch(step) == at


# --- the case file as the field table makes it

def case_template():
    r = host("reactor", "--print-case")
    assert r.returncode == 0, r.stderr
    return r.stdout


def template_fields(text):
    """[(section.key, value text)] of the case template, in order."""
    out, sect = [], None
    for line in text.split("\n"):
        m = re.match(r"^\[(\w+)\]$", line)
        if m:
            sect = m.group(1)
            continue
        m = re.match(r"^(\w+) = (.*?)(\s+#.*)?$", line)
        if m and sect:
            out.append((f"{sect}.{m.group(1)}", m.group(2)))
        # A field the case leaves out is a comment naming it.
        m = re.match(r"^# (\w+): ", line)
        if m and sect:
            out.append((f"{sect}.{m.group(1)}", "none"))
    return out


def with_value(text, name, value):
    sect, key = name.split(".")
    out, cur = [], None
    for line in text.split("\n"):
        m = re.match(r"^\[(\w+)\]$", line)
        if m:
            cur = m.group(1)
        if cur == sect and re.match(rf"^(# )?{key}( = |: )", line):
            line = f"{key} = {value}"
        out.append(line)
    return "\n".join(out)


def toml(v, whole):
    if whole and v == int(v):
        return str(int(v))
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return repr(float(v))


FEED_TOTAL = 0.1 + 3.0 + 0.1 + 6.8  # the default case's, summed as the reactor sums it


def probes(values):
    """(value, accepted) pairs at each end of a range as the page writes it:
    [a, b] ends included, (a, b) excluded, "0 or [a, ...", "whole"."""
    m = re.fullmatch(r"(0 or )?([\[(])(\S+), (.+?)([\])])( whole)?", values)
    if not m:
        return None, False
    zero_or, lo_kind, lo, hi, hi_kind, whole = m.groups()
    whole = bool(whole)
    lo = float(lo)
    hi = math.inf if hi == "∞" else (float(hi.split()[0]) * FEED_TOTAL if hi.endswith("of the feed")
                                     else float(hi))
    step = (lambda v, d: v + d) if whole else (lambda v, d: math.nextafter(v, d * math.inf))
    out = []
    if zero_or:
        out += [(0.0, True), (step(0.0, -1), False), (step(lo, -1), False), (lo, True)]
    elif lo_kind == "[":
        out += [(lo, True), (step(lo, -1), False)]
    else:
        out += [(lo, False), (step(lo, 1), True)]
    if math.isinf(hi):
        out += [(1e300, True), (math.inf, False)]
    elif hi_kind == "]":
        out += [(hi, True), (step(hi, 1), False)]
    else:
        out += [(hi, False), (step(hi, -1), True)]
    if whole:
        out.append((lo + 0.5, False))
    return out, whole


def test_the_case_file_table_is_the_field_table(tmp_path):
    template = case_template()
    rows = table_rows(section((DOCS / "reactor.md").read_text(), "## The case file"), "field")
    documented = [unquote(r[0]) for r in rows]
    shipped = template_fields(template)
    assert documented == [k for k, _ in shipped], (
        "docs/reactor.md's case-file table names the fields\n  " + " ".join(documented) +
        "\nbut morvel-host reactor --print-case writes\n  " + " ".join(k for k, _ in shipped))
    faults = []
    numeric = []
    help_text = host("reactor", "--help").stdout
    units_line = next(l for l in template.split("\n") if l.startswith("# Units:"))
    case = tmp_path / "case.toml"
    for (name, value), (_, default, unit, values, _what) in zip(shipped, rows):
        head, _, tail = default.partition("...")
        if not (value.startswith(head.rstrip(" ")) and value.endswith(tail.lstrip(" ")) if tail
                else value == default):
            faults.append(f"{name}: the page's default {default}, the template's {value}")
        option = "--" + name.split(".")[1].replace("_", "-")
        help_line = next((l for l in help_text.split("\n") if l.strip().startswith(option + " ")), "")
        # A unit as --help gives it, else as the template's units line names
        # it (an area in lengths squared).
        said = units_line.rstrip(".") + ","
        if unit and unit not in help_line and not any(f" {u}," in said
                                                      for u in (unit, unit.rstrip("23"))):
            faults.append(f"{name}: the unit {unit} is neither in --help nor in '{units_line}'")
        checks, whole = probes(values)
        if checks is None:
            continue
        numeric.append(name)
        if help_line and values.endswith("]") and "of the feed" not in values:
            lo, hi = re.fullmatch(r".*?[\[(](\S+), (\S+)[\])].*", values).groups()
            if f"{lo} to {hi}" not in help_line:
                faults.append(f"{name}: the page's range {values}, --help says: {help_line.strip()}")
        # What ends a cycle goes with a cycle.
        base = (with_value(template, "cycle.regeneration", "0.25")
                if name.startswith("cycle.") and name != "cycle.regeneration" else template)
        for v, accepted in checks:
            case.write_text(with_value(base, name, toml(v, whole)))
            r = host("reactor", "--case", str(case), "--print-case")
            if r.returncode not in (0, 2):
                faults.append(f"{name} = {toml(v, whole)}: exit {r.returncode}: {r.stderr}")
            elif (r.returncode == 0) != accepted:
                faults.append(f"{name} = {toml(v, whole)}: the page says it is "
                              f"{'taken' if accepted else 'refused'} ({values}), the host "
                              f"{'takes it' if r.returncode == 0 else 'refuses it: ' + r.stderr.strip()}")
    sweep_help = host("sweep", "--help").stdout
    listed = re.search(r"FIELD is a numeric case field as named in the TOML file: (.+?)\.  ",
                       sweep_help.replace("\n", " "))
    assert listed, sweep_help
    sweep_fields = [f.strip() for f in listed.group(1).split(",")]
    if numeric != sweep_fields:
        faults.append("the page's numeric fields " + " ".join(numeric) +
                      "\n  are not the field table's (sweep --help): " + " ".join(sweep_fields))
    assert not faults, "docs/reactor.md's case-file table:\n" + "\n".join(faults)


def test_the_column_tables_are_a_runs_columns(tmp_path):
    page = (DOCS / "reactor.md").read_text()
    cols = table_rows(section(page, "## The table's columns"), "table")
    prof = table_rows(section(page, "## The table's columns"), "`profiles.csv`")
    # A case with a cycle shows every column: the outlet's table, then the
    # one over the run (its time column the same).
    case = tmp_path / "cycle.toml"
    case.write_text(with_value(case_template(), "cycle.regeneration", "0.25"))
    r = host("reactor", "--case", str(case), "--csv", str(tmp_path), "--error-estimate")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    headers = [l.split() for l in lines if l.split()[:1] == ["t/h"]]
    assert len(headers) == 2, r.stdout
    header = headers[0] + headers[1][1:]
    start = next(i for i, l in enumerate(lines) if l.split()[:1] == ["column"]) + 1
    estimated = [l.split()[0] for l in lines[start:]
                 if l.strip() and not l.startswith("(") and l.split()[0] != "t_best"]
    outlet = (tmp_path / "outlet.csv").read_text().split("\n")[0].split(",")
    profiles = (tmp_path / "profiles.csv").read_text().split("\n")[0].split(",")
    assert [unquote(c[0]) for c in cols] == header, "the table's header is now " + " ".join(header)
    assert [unquote(c[1]) for c in cols] == outlet, "outlet.csv's header is now " + ",".join(outlet)
    assert [unquote(c[0]) for c in cols if c[3] == "yes"] == estimated, (
        "--error-estimate compares " + " ".join(estimated))
    assert [unquote(c[0]) for c in prof] == profiles, "profiles.csv's header is now " + ",".join(profiles)


# --- the README

def test_the_readme_keeps_its_promises():
    readme = (SOURCE / "README.md").read_text()
    lines = readme.split("\n")
    assert len(lines) <= 201, f"README.md has {len(lines)} lines, more than 200"
    # The limits of the model, a safety notice: whole, and said alike on reactor.md.
    limits = section(readme, "## What the model does not cover")
    assert limits == section((DOCS / "reactor.md").read_text(), "## What the model does not cover")
    flat = " ".join(limits.split())
    for said in ("273.15 to 1500 K", "does not depend on temperature", "falls with temperature",
                 "not the integral of C", "releases no hydrogen"):
        assert said in flat, said
    # CI runs the README's test command (.ci/run).
    assert "    scripts/test " in readme and "scripts/test" in (SOURCE / ".ci" / "run").read_text()
    # Every page is linked from the README, and every relative link resolves.
    linked = set(re.findall(r"\]\(docs/([\w.-]+\.md)", readme))
    assert {p.name for p in DOCS.glob("*.md")} <= linked, "not linked from README.md: " + \
        " ".join(sorted({p.name for p in DOCS.glob("*.md")} - linked))
    for page in [SOURCE / "README.md", *DOCS.glob("*.md")]:
        for target in re.findall(r"\]\(([^)#:\s]+)(?:#[^)]*)?\)", page.read_text()):
            assert (page.parent / target).exists(), f"{page.relative_to(SOURCE)}: the link {target} is broken"


# --- the tree as architecture.md lists it

CODE = re.compile(r"\.(cpp|hpp|h|c|py|cmake|in|sh|map)$|(^|/)(CMakeLists\.txt|CMakePresets\.json|"
                  r"pyproject\.toml|exports\.txt)$|^(scripts|\.ci)/")


def source_files(listing):
    """The source files of `git ls-files -s` output: code, build files,
    scripts and every executable."""
    out = []
    for line in listing.split("\n"):
        if not line:
            continue
        meta, path = line.split("\t", 1)
        if CODE.search(path) or meta.startswith("100755"):
            out.append(path)
    return out


def layout_faults(page, tracked, sources):
    """What architecture.md's file list says wrongly of the tree."""
    files = section(page, "## The files")
    named = re.findall(r"^\| `([^`]+)` \|", files, flags=re.M)
    faults = []
    missing = [f for f in sources if f not in named]
    if missing:
        faults.append("docs/architecture.md's file list lacks (add a row each): " + ", ".join(missing))
    absent = [f for f in named if f not in tracked]
    if absent:
        faults.append("docs/architecture.md names files git does not hold (remove or rename): " +
                      ", ".join(absent))
    twice = sorted({f for f in named if named.count(f) > 1})
    if twice:
        faults.append("docs/architecture.md names more than once: " + ", ".join(twice))
    for d in re.findall(r"`([\w./-]+/)`", files):
        if not any(t.startswith(d) for t in tracked):
            faults.append(f"docs/architecture.md names the folder {d}, which git does not hold")
    return faults


def git_listing():
    r = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-s"], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("not a git checkout: " + r.stderr.strip())
    return r.stdout


def test_architecture_names_every_source_file_once():
    listing = git_listing()
    tracked = [l.split("\t", 1)[1] for l in listing.split("\n") if l]
    faults = layout_faults((DOCS / "architecture.md").read_text(), tracked, source_files(listing))
    assert not faults, "\n".join(faults)


def test_a_file_missing_or_extra_is_named():
    page = "## The files\n\n| file | what |\n|---|---|\n| `a.cpp` | a |\n| `gone.hpp` | gone |\n"
    listing = "100644 0 0\ta.cpp\n100644 0 0\tnew/b.py\n100755 0 0\ttools/run\n100644 0 0\tdata.csv\n"
    tracked = [l.split("\t", 1)[1] for l in listing.split("\n") if l]
    assert layout_faults(page, tracked, source_files(listing)) == [
        "docs/architecture.md's file list lacks (add a row each): new/b.py, tools/run",
        "docs/architecture.md names files git does not hold (remove or rename): gone.hpp",
    ]
