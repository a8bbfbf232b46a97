"""A small sweep as a Slurm job array on a one-node Slurm on localhost that
the test starts itself (munged, slurmctld, slurmd in a scratch directory,
on free ports): each array task runs its slice, and the slices' rows
together are those of the sweep run at once.  Skipped, with the reason,
where the daemons cannot start."""

import csv
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

HOST = os.path.abspath(os.environ["MORVEL_HOST"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rows(path):
    with open(path, newline="") as f:
        return [tuple(v for k, v in r.items() if k != "wall_s") for r in csv.DictReader(f)]


@pytest.fixture
def slurm(tmp_path):
    tools = ["munged", "slurmctld", "slurmd", "sbatch", "sinfo"]
    missing = [t for t in tools if not shutil.which(t, path=os.environ["PATH"] + ":/usr/sbin")]
    if missing:
        pytest.skip("no " + ", ".join(missing) + " (Debian's slurm-wlm and munge, scripts/deps)")
    if os.geteuid() != 0:
        pytest.skip("slurmd runs jobs as their users and must start as root")
    d = tmp_path / "slurm"
    for sub in ("state", "spool", "munge"):
        (d / sub).mkdir(parents=True)
    os.chmod(d / "munge", 0o700)
    key = d / "munge" / "munge.key"
    key.write_bytes(os.urandom(1024))
    os.chmod(key, 0o400)
    sock = d / "munge" / "munge.socket"
    node = socket.gethostname().split(".")[0]
    conf = d / "slurm.conf"
    conf.write_text(f"""ClusterName=morveltest
SlurmctldHost={node}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={sock}
CredType=cred/munge
StateSaveLocation={d / 'state'}
SlurmdSpoolDir={d / 'spool'}
SlurmctldPidFile={d / 'slurmctld.pid'}
SlurmdPidFile={d / 'slurmd.pid'}
SlurmctldLogFile={d / 'slurmctld.log'}
SlurmdLogFile={d / 'slurmd.log'}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
SwitchType=switch/none
NodeName={node} NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
""")
    env = dict(os.environ, SLURM_CONF=str(conf))
    daemons = []

    def start(*cmd):
        log = open(d / (Path(cmd[0]).name + ".out"), "w")
        daemons.append(subprocess.Popen(list(cmd), env=env, stdout=log, stderr=log))

    def why():
        text = ""
        for f in sorted(d.glob("*.log")) + sorted(d.glob("*.out")):
            text += f"\n--- {f.name}\n" + f.read_text(errors="replace")[-1500:]
        return text

    try:
        start("/usr/sbin/munged", "-F", "-f", f"--key-file={key}", f"--socket={sock}",
              f"--pid-file={d / 'munge' / 'munged.pid'}",
              f"--log-file={d / 'munge' / 'munged.log'}",
              f"--seed-file={d / 'munge' / 'munged.seed'}")
        deadline = time.monotonic() + 20
        while not sock.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        if not sock.exists():
            pytest.skip("munged did not start:" + why())
        start("/usr/sbin/slurmctld", "-D", "-i", "-f", str(conf))
        start("/usr/sbin/slurmd", "-D", "-f", str(conf), "-N", node)
        deadline = time.monotonic() + 60
        state = ""
        while time.monotonic() < deadline:
            state = subprocess.run(["sinfo", "-h", "-o", "%t"], env=env, capture_output=True,
                                   text=True).stdout.strip()
            if state == "idle":
                break
            if any(p.poll() is not None for p in daemons):
                break
            time.sleep(0.5)
        if state != "idle":
            pytest.skip(f"the one-node Slurm did not come up (node state '{state}'):" + why())
        yield env, d
    finally:
        for p in reversed(daemons):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def test_a_job_array_of_slices_is_the_sweep(tmp_path, slurm):
    env, d = slurm
    base = tmp_path / "base.toml"
    text = subprocess.run([HOST, "reactor", "--print-case"], capture_output=True,
                          text=True).stdout
    base.write_text("\n".join("times = [0.0, 0.003]" if l.startswith("times = ") else
                              "cells = 6" if l.startswith("cells = ") else l
                              for l in text.splitlines()) + "\n")
    sweep = [HOST, "sweep", "--case", str(base), "--vary", "inlet.T=850:950:4",
             "--vary", "bed.mass=1,2,3"]
    study = tmp_path / "study"
    job = tmp_path / "job.sh"
    # The README's job array, small.
    job.write_text(f"""#!/bin/bash
#SBATCH --array=1-3
#SBATCH --cpus-per-task=1
#SBATCH --output={tmp_path}/task-%a.out
exec {' '.join(sweep)} -j "$SLURM_CPUS_PER_TASK" \\
  --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" \\
  --csv "{study}/part-$SLURM_ARRAY_TASK_ID" --resume
""")
    r = subprocess.run(["sbatch", "--wait", str(job)], env=env, capture_output=True, text=True,
                       timeout=600, cwd=tmp_path)
    logs = "".join(f.read_text() for f in sorted(tmp_path.glob("task-*.out")))
    assert r.returncode == 0, r.stdout + r.stderr + logs
    parts = []
    for k in (1, 2, 3):
        part = rows(study / f"part-{k}" / "sweep.csv")
        assert part, logs
        parts += part
    whole = subprocess.run([*sweep, "--csv", str(tmp_path / "whole")], capture_output=True,
                           text=True)
    assert whole.returncode == 0, whole.stderr
    assert sorted(parts) == sorted(rows(tmp_path / "whole" / "sweep.csv"))
    assert len(parts) == 12
