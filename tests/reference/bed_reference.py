#!/usr/bin/env python3
"""An independent reference solution of the fixed bed, with SciPy.

The bed, at a fixed coke profile c(W) (quasi-steady gas), along the catalyst
mass W in kg:

    dF(i)/dW = S(i)(T, P, y, c)                     kmol/(kg h)
    dT/dW    = -(sum_j dH(j) r(j)) / (sum_i f(i) C)  K/kg (adiabatic; else 0)
    dP/dW    = Ergun dP/dz / (area rho_b) / 101325   atm/kg (else 0)

with f(i) = max(F(i), 0) and y(i) = f(i) / sum f.  The bed is cut into
`cells` cells of equal catalyst mass; cell k holds one coke content c_k and

    dc_k/dt = (1/dW_k) * integral over cell k of rc(W) dW

from the gas pass at the current coke profile.  Every rate and property is a
call of the shipped library's exports, through one preallocated frame.

Numerics:
  - the gas is integrated cell by cell (the coke, hence the right-hand side,
    jumps at each cell boundary) with DOP853 at rtol 1e-12; the bed is not
    stiff at the step that tolerance forces (the fastest eigenvalue at the
    inlet of a fresh bed, -73 to -106 per kg over the cases), except in the
    last decades of a flow that runs out, which the absolute tolerance
    leaves alone;
  - the states are the flows themselves, so that a flow that runs out
    (butene and butadiene do, at a higher pressure or in a longer bed) keeps
    its own relative accuracy down to the absolute tolerance: its coking
    rate goes as a power below one of its partial pressure, and a flow read
    as a small difference of two large numbers would make that rate noisy;
  - each cell's coking integral is one more state, restarted at zero in the
    cell, so it carries its own relative accuracy;
  - the coke contents are integrated in time with DOP853 as well, at rtol
    1e-10, stopping exactly at each output time.
Both tolerances a tenth change no column by more than 3e-12 of its largest
value (regenerate.py --check), and Radau, along the bed or in time, gives
the same answers to 1e-12.

Usage: bed_reference.py CASE.toml OUT.csv [--gas-rtol R] [--time-rtol R]
       [--gas-method M] [--time-method M]
"""

import argparse
import ctypes
import math
import sys
import tomllib
from pathlib import Path

import numpy as np
from scipy.integrate import DOP853, Radau

METHODS = {m.__name__: m for m in (DOP853, Radau)}

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
import morvel  # noqa: E402

COLUMNS = (
    "t_h",
    "conversion",
    "yield",
    "selectivity",
    "T_out_K",
    "P_out_atm",
    "coke_mean",
    "coke_max",
    "H_out_MJ_per_h",
)

GAS_RTOL = 1e-12
TIME_RTOL = 1e-10

R_GAS = 8.314462618  # J/(mol K)
ATM = 101325.0  # Pa


def read_case(path):
    """The case's fields this model needs, from the host's TOML."""
    with open(path, "rb") as f:
        d = tomllib.load(f)
    feed, inlet, bed = d["feed"], d["inlet"], d["bed"]
    case = {
        "feed": [float(feed[k]) for k in ("butadiene", "butene", "hydrogen", "nitrogen")],
        "T": float(inlet["T"]),
        "P": float(inlet["P"]),
        "mass": float(bed["mass"]),
        "area": float(bed["area"]),
        "dp": float(bed["particle_diameter"]),
        "eps": float(bed["void_fraction"]),
        "rho_b": float(bed["bulk_density"]),
        "adiabatic": {"adiabatic": True, "isothermal": False}[bed["energy"]],
        "pressure_drop": bool(bed["pressure_drop"]),
        "times": [float(t) for t in d["run"]["times"]],
        "cells": int(d["solver"]["cells"]),
    }
    return case


class Frame:
    """One frame shared by the exports: XIN holds T, P, y(1..4), c at
    positions 1, 2, 3..6, 7, which is at once the kinetics' layout and the
    mixture routines' (T at KIN(1), the unread input at 2, y from 3); each
    export writes its own part of YOUT."""

    def __init__(self, library=None):
        lib = morvel.Library(library)
        self.xin = (ctypes.c_double * 7)()
        self.yout = (ctypes.c_double * 12)()
        self.keep = []  # the integer lists live as long as the frame

        def ints(*v):
            a = (ctypes.c_int64 * len(v))(*v)
            self.keep.append(a)
            return ctypes.addressof(a)

        x, y = ctypes.addressof(self.xin), ctypes.addressof(self.yout)
        n4, n0 = ints(4), ints(0)

        def bind(name, kin, kout):
            fn = lib.routines[name]
            args = (x, n4, y, n0, ints(*kin), ints(*kout), None)
            return lambda: fn(*args)

        # YOUT: S(1..4) 1..4, r(1..3) 5..7, rc 8, C 9, M 10, mu 11, H 12
        self.kinetics = bind("MORVEL_PUGCTSL", (1, 2, 3, 7), (1, 5, 8))
        self.heat_capacity = bind("MORVEL_PUGHCAPMCV", (1, 2, 3), (9,))
        self.molar_mass = bind("MORVEL_PUAVMOLW", (3,), (10,))
        self.viscosity = bind("MORVEL_PUGVISC", (1, 2, 3), (11,))
        self.enthalpy = bind("MORVEL_PUGENTHM", (1, 2, 3), (12,))
        heats = bind("MORVEL_PUGCTHT", (1, 2), (1,))
        heats()
        self.dH = tuple(self.yout[0:3])
        self.calls = 0

    def state(self, T, P, y, c):
        xin = self.xin
        xin[0], xin[1], xin[2], xin[3], xin[4], xin[5], xin[6] = T, P, *y, c


class Bed:
    def __init__(self, case, frame, gas_rtol=GAS_RTOL, method=DOP853):
        self.case = case
        self.method = method
        self.frame = frame
        self.rtol = gas_rtol
        self.Fin = tuple(case["feed"])
        Ft = sum(max(f, 0.0) for f in self.Fin)
        # Flows, and coking integrals (kmol C/h), below 1e-3 of the relative
        # tolerance of the total feed are noise (1e-15 of the feed: no column
        # sees them), which spares the stiff tail of a flow running out its
        # last decades; T and P are controlled relative to themselves.
        tiny = 1e-3 * gas_rtol
        self.atol = np.array([tiny * Ft] * 4 + [1e-3 * tiny * case["T"],
                                                1e-3 * tiny * case["P"], tiny * Ft])
        self.cells = case["cells"]
        self.edges = [case["mass"] * k / self.cells for k in range(self.cells + 1)]
        self.c = 0.0  # the coke of the cell being integrated
        eps, dp = case["eps"], case["dp"]
        self.ergun_a = (1.0 - eps) / eps**3 / dp
        self.ergun_visc = 150.0 * (1.0 - eps) / dp
        self.h_first = None

    def rhs(self, W, x):
        fr = self.frame
        F1, F2, F3, F4, T, P, _ = x.tolist()
        f1, f2, f3, f4 = max(F1, 0.0), max(F2, 0.0), max(F3, 0.0), max(F4, 0.0)
        Ft = f1 + f2 + f3 + f4
        fr.state(T, P, (f1 / Ft, f2 / Ft, f3 / Ft, f4 / Ft), self.c)
        fr.kinetics()
        out = fr.yout
        if self.case["adiabatic"]:
            fr.heat_capacity()
            dH = fr.dH
            dT = -(dH[0] * out[4] + dH[1] * out[5] + dH[2] * out[6]) / (Ft * out[8])
        else:
            dT = 0.0
        if self.case["pressure_drop"]:
            fr.molar_mass()
            fr.viscosity()
            M, mu = out[9], out[10]
            area = self.case["area"]
            G = Ft * M / 3600.0 / area  # kg/(m2 s)
            rho = P * ATM * (M / 1000.0) / (R_GAS * T)  # kg/m3
            dPdz = -(G / rho) * self.ergun_a * (self.ergun_visc * mu + 1.75 * G)  # Pa/m
            dP = dPdz / (area * self.case["rho_b"]) / ATM
        else:
            dP = 0.0
        return np.array((out[0], out[1], out[2], out[3], dT, dP, out[7]))

    def gas_pass(self, coke):
        """The gas through the bed at the coke contents `coke` (one per
        cell).  Returns the outlet (F(1..4), T, P) and the coking integral
        of each cell, kmol C/h."""
        x = np.array([*self.Fin, self.case["T"], self.case["P"], 0.0])
        Q = np.empty(self.cells)
        h = self.h_first
        for k in range(self.cells):
            self.c = float(coke[k])
            W0, W1 = self.edges[k], self.edges[k + 1]
            first = None if h is None else min(h, W1 - W0)
            s = self.method(self.rhs, W0, x, W1, rtol=self.rtol, atol=self.atol,
                            first_step=first)
            while s.status == "running":
                s.step()
            if s.status != "finished":
                raise RuntimeError(f"gas pass failed in cell {k + 1}")
            if self.h_first is None:  # the fresh bed's first step serves every pass
                self.h_first = s.h_abs
            h = s.h_abs
            x = s.y.copy()
            Q[k] = x[6]
            x[6] = 0.0
            T, P = x[4], x[5]
            if not (273.15 <= T <= 1500.0) or P <= 0.01 * self.case["P"]:
                raise RuntimeError(f"the bed left the model's range at W = {W1} kg: T {T}, P {P}")
        return x[:4].tolist(), x[4], x[5], Q

    def outlet(self, coke):
        F, T, P, _ = self.gas_pass(coke)
        F1in, F2in = self.Fin[0], self.Fin[1]
        f = [max(v, 0.0) for v in F]
        Ft = sum(f)
        fr = self.frame
        fr.state(T, P, [v / Ft for v in f], 0.0)
        fr.enthalpy()
        H = Ft * fr.yout[11]  # kJ/mol * kmol/h = MJ/h
        nan = math.nan
        X = (F2in - F[1]) / F2in if F2in > 0 else nan
        Y = (F[0] - F1in) / F2in if F2in > 0 else nan
        S = Y / X if F2in > 0 and X != 0 else nan
        return [X, Y, S, T, P, float(np.mean(coke)), float(np.max(coke)), H]


def solve(case, gas_rtol=GAS_RTOL, time_rtol=TIME_RTOL, library=None, log=None,
          gas_method=DOP853, time_method=DOP853):
    """Rows (t and the outlet columns) at the case's output times."""
    frame = Frame(library)
    bed = Bed(case, frame, gas_rtol, gas_method)
    dW = case["mass"] / case["cells"]
    passes = [0]

    def coke_rate(t, c):
        passes[0] += 1
        return bed.gas_pass(c)[3] / dW

    c = np.zeros(case["cells"])
    t = 0.0
    h = None
    rows = []
    # Coke contents below 1e-5 kmol C/kg times the relative tolerance are
    # noise: 1e-11 of the mean content at the first output times.  Cells
    # where butene has run out coke at a rate set by flows at the gas's
    # absolute tolerance, a rate that varies from pass to pass in the last
    # digits; it must not steer the step in time.
    atol = 1e-5 * time_rtol
    for t_out in case["times"]:
        if t_out > t:
            s = time_method(coke_rate, t, c, t_out, rtol=time_rtol, atol=atol,
                            first_step=None if h is None else min(h, t_out - t))
            while s.status == "running":
                s.step()
            if s.status != "finished":
                raise RuntimeError(f"coke integration failed before t = {t_out} h")
            h, c, t = s.h_abs, s.y.copy(), t_out
        rows.append([t_out] + bed.outlet(c))
        if log:
            log(f"t = {t_out:g} h: {passes[0]} gas passes so far")
    return rows


def fmt(v):
    return "" if math.isnan(v) else repr(float(v))


def write_csv(rows, path):
    with open(path, "w") as f:
        f.write(",".join(COLUMNS) + "\n")
        for r in rows:
            f.write(",".join(fmt(v) for v in r) + "\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("case", help="case TOML, as morvel-host reactor --print-case writes it")
    ap.add_argument("out", help="outlet CSV to write")
    ap.add_argument("--gas-rtol", type=float, default=GAS_RTOL)
    ap.add_argument("--time-rtol", type=float, default=TIME_RTOL)
    ap.add_argument("--gas-method", choices=METHODS, default="DOP853",
                    help="a cross-check of the method along the bed (default DOP853)")
    ap.add_argument("--time-method", choices=METHODS, default="DOP853",
                    help="a cross-check of the method in time (default DOP853)")
    ap.add_argument("--library", help="the morvel library (default: $MORVEL_LIBRARY, the build tree)")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args(argv)
    log = (lambda m: print(m, file=sys.stderr, flush=True)) if a.verbose else None
    rows = solve(read_case(a.case), a.gas_rtol, a.time_rtol, a.library, log,
                 METHODS[a.gas_method], METHODS[a.time_method])
    write_csv(rows, a.out)


if __name__ == "__main__":
    main()
