"""A model library that ends the process in one of its calls: run, sweep,
optimize and sensitivity end the interpreter with status 1 and the host's
words naming the library, never with the status the library chose (the
double ends it with exit(0), which would pass for a script that
finished)."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

CALLS = {
    "run": "reactor.run()",
    "sweep": "reactor.sweep(vary={'inlet.T': '800:900:3'}, jobs=2)",
    "optimize": "reactor.optimize(free={'inlet.T': (850, 950)}, maximize='yield', starts=2, "
                "jobs=2)",
    "sensitivity": "reactor.sensitivity(of='yield', fields='inlet.T', jobs=2)",
}

# How the double ends the process (MORVEL_FAULT_STOP), and what the
# message says the library was doing: exit() and quick_exit() on its
# fifth viscosity call, exit() as it is loaded.
ENDS = {"exit": "during a solve", "quick_exit": "during a solve", "load-exit": "while loading"}


@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("call", CALLS)
def test_a_library_that_ends_the_process_fails_the_script(call, end):
    fault = os.environ.get("MORVEL_STOP_FAULT_LIBRARY")
    if not fault:
        pytest.skip("MORVEL_STOP_FAULT_LIBRARY not set")
    from morvel import reactor
    if call == "optimize" and not reactor.optimizer_available():
        pytest.skip("this build has no optimiser")
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, sys.argv[1])
        from morvel import reactor
        print("before", flush=True)
        {CALLS[call]}
        print("after", flush=True)
    """)
    env = dict(os.environ, MORVEL_LIBRARY=fault, MORVEL_FAULT_STOP=end)
    r = subprocess.run([sys.executable, "-c", script, str(ROOT / "python")], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1, r
    assert r.stdout == "before\n"
    assert r.stderr == (f"morvel: library '{fault}' ended the process {ENDS[end]}: "
                        "the run did not finish\n")
