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
    1e-10, stopping exactly at each output time;
  - the inlet temperature may have a course over time on stream, T_in(t)
    linear between its points (t_k, T_k) and constant after the last: each
    gas pass at t starts from T_in(t), and the integration in time (and the
    inlet's own coke) stops at every point of the course, where the rates'
    slope in time jumps.

What a cycle on stream makes, with F(i) the outlet and F(i,in) the feed:

    B(t) = integral 0..t of (F1 - F1,in) dt     butadiene made, kmol
    C(t) = integral 0..t of (F2,in - F2) dt     butene converted, kmol
    H(t) = integral 0..t of (F3 - F3,in) dt     hydrogen made, kmol

are three more states of the integration in time, beside the coke
contents, fed by the outlet of the same gas pass that gives the coking
rates: the quadrature is the time integrator's own, under its error
control (each relative to itself, down to 1e-8 of the relative tolerance
times the total feed over an hour, 1e-17 kmol on the default case, far
below their values at the first output time).  The coke on the catalyst is
mass * c_mean kmol C (12.011 kg/kmol); the cumulative conversion, yield and
selectivity are C / (F2,in t), B / (F2,in t) and B / C, the instantaneous
figures at t = 0; empty without butene in the feed, and the selectivity
where C <= 0 (at t = 0, where X <= 0: butene formed, not converted).

With a regeneration time R (the case's [cycle] regeneration, h) a cycle
makes B(t) / (t + R) kmol/h of butadiene on average.  Its derivative has
the sign of

    g(t) = (F1(t) - F1,in) (t + R) - B(t),

and the best time on stream is the first root of g where it goes from
positive to negative between two output times (no root: the average still
rises at the last output time, or never exceeds zero).  The root is
bracketed by the output times and found with Brent's method, each g(t)
from a solve in time that stops exactly at t, started from the latest
state already solved before t (an output time, or an earlier trial), and
a gas pass at t's coke.

The bed's temperatures at a time on stream: the lowest and highest gas
temperature anywhere along W in the pass at that time, from the nodes of
the integration and, inside a step where dT/dW changes sign, from the
extreme of the step's dense solution.  Over the run to t: the lowest and
highest of these over the time on stream 0..t, from the fresh bed at t = 0,
every step in time (the gas pass of its last stage, at the step's end) and
the output times, and where the extreme lies between two such samples,
refined between them by Brent's method on the solution in time.

The coke's peak: the largest value of the profile through the coke at the
inlet itself (a scalar dc/dt = rc of the feed, solved on its own) and the
cells' contents, each at its cell's middle, carried on straight from the
last two to the outlet (coke_peak below).

A cycle ends (with a regeneration time) at the first of: the coke's peak
reaching the case's coke_limit (the first crossing between two samples in
time, by Brent's method); its fixed time on stream on_stream (the run goes
on past its last output time to reach it); else the best time on stream.
There: its production B / (t + R), the cumulative yield and selectivity,
the coke to burn off and the bed's highest temperature over 0..t.

Both tolerances a tenth change no column at the outlet by more than 4e-12
of its largest value, no figure of the cycle by more than 8e-12 of its
largest value, and no figure at the best time by more than 7e-12 of itself
(regenerate.py --check); Radau, along the bed or in time, gives the same
outlet to 1e-12, and Radau in time the same figures of the default cycle
and at its best time to 8e-12.

Usage: bed_reference.py CASE.toml OUT.csv [--best BEST.csv [--end END.csv]] [--gas-rtol R]
       [--time-rtol R] [--gas-method M] [--time-method M]
"""

import argparse
import ctypes
import math
import sys
import tomllib
from pathlib import Path

import numpy as np
from scipy.integrate import DOP853, Radau, solve_ivp
from scipy.optimize import brentq, minimize_scalar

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
    "butadiene_made_kmol",
    "butene_converted_kmol",
    "hydrogen_made_kmol",
    "coke_kmol_C",
    "coke_kg_C",
    "conversion_cumulative",
    "yield_cumulative",
    "selectivity_cumulative",
    "production_kmol_per_h",
    "T_bed_max_K",
    "T_bed_min_K",
    "T_bed_max_run_K",
    "T_bed_min_run_K",
    "coke_peak",
)
BEST_COLUMNS = (
    "t_best_h",
    "production_kmol_per_h",
    "yield_cumulative",
    "selectivity_cumulative",
    "coke_kg_C",
)
# The cycle's end: when, why (best_time, coke_limit, on_stream), and the
# figures there.
END_COLUMNS = (
    "t_end_h",
    "ends_by",
    "cycle_production_kmol_per_h",
    "yield_cumulative",
    "selectivity_cumulative",
    "coke_kg_C",
    "T_bed_max_cycle_K",
)

GAS_RTOL = 1e-12
TIME_RTOL = 1e-10

R_GAS = 8.314462618  # J/(mol K)
ATM = 101325.0  # Pa
CARBON = 12.011  # kg/kmol


def read_case(path):
    """The case's fields this model needs, from the host's TOML."""
    with open(path, "rb") as f:
        d = tomllib.load(f)
    feed, inlet, bed = d["feed"], d["inlet"], d["bed"]
    # The inlet temperature: a number, or its course over time on stream,
    # pairs (h, K) linear between them and constant after the last.
    # Or held to a conversion: {start, hold = "conversion", max}, the
    # inlet at each pass the root where the outlet's conversion is the
    # fresh bed's at start, within [start, max].
    hold = None
    if isinstance(inlet["T"], dict):
        assert inlet["T"]["hold"] == "conversion"
        hold = (float(inlet["T"]["start"]), float(inlet["T"]["max"]))
        course = [(0.0, hold[0])]
    elif isinstance(inlet["T"], list):
        course = [(float(t), float(T)) for t, T in inlet["T"]]
    else:
        course = [(0.0, float(inlet["T"]))]
    case = {
        "feed": [float(feed[k]) for k in ("butadiene", "butene", "hydrogen", "nitrogen")],
        "T": course[0][1],  # at t = 0, the scale of T's tolerance
        "course": course,
        "hold": hold,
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
        # h; None: no cycle, no production per cycle
        "regeneration": (float(d["cycle"]["regeneration"])
                         if "regeneration" in d.get("cycle", {}) else None),
    }
    cycle = d.get("cycle", {})
    # kmol C/kg cat and h; None: not set
    case["coke_limit"] = float(cycle["coke_limit"]) if "coke_limit" in cycle else None
    case["on_stream"] = float(cycle["on_stream"]) if "on_stream" in cycle else None
    return case


def T_inlet(case, t):
    """The inlet temperature at t h on stream, K: linear between the
    course's points, constant after the last."""
    course = case["course"]
    for (a, Ta), (b, Tb) in zip(course, course[1:]):
        if a <= t < b:
            return Ta + (Tb - Ta) * ((t - a) / (b - a))
    return course[-1][1] if t >= course[-1][0] else course[0][1]


def course_points(case, t0, t1):
    """The course's points strictly between t0 and t1: the integration in
    time stops at each, where the rates' slope in time jumps."""
    return [t for t, _ in case["course"] if t0 < t < t1]


def coke_peak(coke, inlet):
    """The coke where it is highest along the bed, kmol C/kg cat: the
    largest value of the profile through the coke at the inlet itself
    (`inlet`, where the gas is the feed) and the cells' contents, each taken
    at its cell's middle, carried on straight from the last two to the
    outlet."""
    c = [max(float(v), 0.0) for v in coke]
    peak = max([max(inlet, 0.0)] + c)
    return peak if len(c) == 1 else max(peak, 1.5 * c[-1] - 0.5 * c[-2])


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
        self.target = None  # a held conversion's, from the fresh bed
        self.T_held = None  # the inlet the last held pass found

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

    def gas_pass(self, coke, t=0.0):
        """The gas through the bed at the coke contents `coke` (one per
        cell), from the inlet at t h on stream (or, held, at the inlet
        temperature that keeps the conversion).  Returns the outlet
        (F(1..4), T, P) and the coking integral of each cell, kmol C/h."""
        if self.case["hold"] is None:
            return self.pass_at(coke, T_inlet(self.case, t))
        return self.pass_at(coke, self.held_T(coke))

    def conversion_at(self, coke, T):
        F = self.pass_at(coke, T)[0]
        return (self.Fin[1] - F[1]) / self.Fin[1]

    def held_T(self, coke):
        """The inlet temperature whose outlet conversion of butene is the
        fresh bed's at the start: Brent's method on [start, max] to 1e-12 of
        max; start where the conversion there reaches it, max where even
        that falls short."""
        start, top = self.case["hold"]
        if self.target is None:
            self.target = self.conversion_at(np.zeros(self.cells), start)
        g_low = self.target - self.conversion_at(coke, start)
        if g_low <= 0:
            self.T_held = start
        elif self.target - self.conversion_at(coke, top) > 0:
            self.T_held = top
        else:
            self.T_held = brentq(lambda T: self.target - self.conversion_at(coke, T), start, top,
                                 xtol=1e-12 * top, rtol=4 * np.finfo(float).eps, maxiter=200)
        return self.T_held

    def pass_at(self, coke, T_in):
        x = np.array([*self.Fin, T_in, self.case["P"], 0.0])
        T_lo = T_hi = x[4]
        Q = np.empty(self.cells)
        h = self.h_first
        for k in range(self.cells):
            self.c = float(coke[k])
            W0, W1 = self.edges[k], self.edges[k + 1]
            first = None if h is None else min(h, W1 - W0)
            s = self.method(self.rhs, W0, x, W1, rtol=self.rtol, atol=self.atol,
                            first_step=first)
            while s.status == "running":
                dT0 = s.f[4]
                s.step()
                T_lo, T_hi = min(T_lo, s.y[4]), max(T_hi, s.y[4])
                if dT0 * s.f[4] < 0:  # T turns inside the step: its dense solution
                    T_lo, T_hi = self.turn(s, dT0 > 0, T_lo, T_hi)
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
        self.T_range = (T_lo, T_hi)
        return x[:4].tolist(), x[4], x[5], Q

    def turn(self, s, rises, T_lo, T_hi):
        """The extreme of T inside the step just taken, where dT/dW changed
        sign, from the step's dense solution (to 1e-10 of the step in W)."""
        dense = s.dense_output()
        sign = -1.0 if rises else 1.0
        r = minimize_scalar(lambda W: sign * dense(W)[4], bounds=(s.t_old, s.t),
                            method="bounded", options={"xatol": 1e-10 * (s.t - s.t_old)})
        T = float(dense(r.x)[4])
        return (T_lo, max(T_hi, T)) if rises else (min(T_lo, T), T_hi)

    def outlet(self, coke, t=0.0):
        F, T, P, _ = self.gas_pass(coke, t)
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
        # Butadiene per butene converted: none where butene is formed (X < 0),
        # whose ratio would read as a selectivity of the opposite sign.
        S = Y / X if F2in > 0 and X > 0 else nan
        return F, [X, Y, S, T, P, float(np.mean(coke)), float(np.max(coke)), H]

    def T_range_at(self, coke, t=0.0):
        """The lowest and highest gas temperature in the bed at the coke
        contents `coke`, the inlet at t."""
        self.gas_pass(coke, t)
        return self.T_range


class Cycle:
    """The integration in time: the coke contents c(1..cells), then B, C
    and H (butadiene made, butene converted, hydrogen made, kmol)."""

    def __init__(self, case, gas_rtol=GAS_RTOL, time_rtol=TIME_RTOL, library=None,
                 log=None, gas_method=DOP853, time_method=DOP853):
        self.case = case
        self.bed = Bed(case, Frame(library), gas_rtol, gas_method)
        self.method = time_method
        self.rtol = time_rtol
        self.log = log
        self.n = case["cells"]
        self.dW = case["mass"] / self.n
        self.Fin = tuple(case["feed"])
        self.passes = 0
        # Coke contents below 1e-5 kmol C/kg times the relative tolerance are
        # noise: 1e-11 of the mean content at the first output times.  Cells
        # where butene has run out coke at a rate set by flows at the gas's
        # absolute tolerance, a rate that varies from pass to pass in the last
        # digits; it must not steer the step in time.  The three integrals
        # are judged relative to themselves down to 1e-8 of the tolerance
        # times an hour's total feed: 1e-12 of the butadiene made by the
        # first output time of the default case, and above the noise of
        # the integrands (1e-12 of the flows) over the steps where an
        # integral crosses zero (the butadiene made, in the first minute).
        Ft = sum(max(f, 0.0) for f in self.Fin)
        self.atol = np.array([1e-5 * time_rtol] * self.n + [1e-8 * time_rtol * Ft] * 3)
        # Held, the inlet's temperature follows the bed's state: the coke at
        # the inlet is one more state, fed by the held pass's inlet.
        self.held = case["hold"] is not None
        if self.held:
            self.atol = np.append(self.atol, 1e-5 * time_rtol)
        self.size = self.n + 3 + (1 if self.held else 0)
        # States on the solution, with the bed's lowest and highest
        # temperature there: t -> (state, the step to go on with, (T_lo, T_hi)).
        self.samples = {}
        self.extremes = {}  # (bracket, which) -> the extreme found in it
        self.inlet = None  # the coke at the inlet in time, a dense solution

    def rate(self, t, x):
        self.passes += 1
        F, _, _, Q = self.bed.gas_pass(x[:self.n], t)
        Fin = self.Fin
        r = np.concatenate((Q / self.dW, (F[0] - Fin[0], Fin[1] - F[1], F[2] - Fin[2])))
        if self.held:
            fr, f = self.bed.frame, [max(v, 0.0) for v in Fin]
            fr.state(self.bed.T_held, self.case["P"], [v / sum(f) for v in f],
                     max(float(x[-1]), 0.0))
            fr.kinetics()
            r = np.append(r, fr.yout[7])
        return r

    def advance(self, t0, x0, t1, h):
        """The state at t1 >= t0 from x0 at t0, the solver stopping exactly at
        t1; h: the step to start with (None: the solver's choice).  Returns
        the state and the last step."""
        if t1 <= t0:
            return x0, h
        x = x0
        for a, b in zip([t0, *course_points(self.case, t0, t1)],
                        [*course_points(self.case, t0, t1), t1]):
            s = self.method(self.rate, a, x, b, rtol=self.rtol, atol=self.atol,
                            first_step=None if h is None else min(h, b - a))
            while s.status == "running":
                s.step()
                # The step's last stage was the gas at its end: a sample of
                # the bed's temperatures on the solution.
                if s.status != "failed":
                    self.samples[s.t] = (s.y.copy(), s.h_abs, self.bed.T_range)
            if s.status != "finished":
                raise RuntimeError(f"coke integration failed before t = {t1} h")
            x, h = s.y.copy(), s.h_abs
        return x, h

    def row(self, t, x):
        """F (the outlet flows) and the CSV row at time t, state x."""
        n, case = self.n, self.case
        F, cols = self.bed.outlet(x[:n], t)
        X, Y, S = cols[0:3]
        B, C = x[n], x[n + 1]
        coke = case["mass"] * cols[5]
        F2in = self.Fin[1]
        nan = math.nan
        if not F2in > 0:
            cumulative = [nan, nan, nan]
        elif t == 0:
            cumulative = [X, Y, S]
        else:
            cumulative = [C / (F2in * t), B / (F2in * t), B / C if C > 0 else nan]
        R = case["regeneration"]
        production = B / (t + R) if R is not None and t + R > 0 else nan
        T_lo, T_hi = self.bed.T_range
        if t not in self.samples:
            self.samples[t] = (x.copy(), None, (T_lo, T_hi))
        return F, ([t] + cols + [*x[n:n + 3], coke, CARBON * coke] + cumulative + [production]
                   + [T_hi, T_lo, math.nan, math.nan, self.peak(t, x)])

    def inlet_coke(self, t):
        """The coke at the inlet itself at t, kmol C/kg cat: dc/dt = rc of
        the feed at the inlet's T and P on catalyst of that coke, solved on
        its own over the run's span with DOP853 at rtol 1e-13 (a scalar)."""
        if self.inlet is None:
            fr, case = self.bed.frame, self.case
            f = [max(v, 0.0) for v in self.Fin]
            y = [v / sum(f) for v in f]

            def rc(t, c):
                fr.state(T_inlet(case, t), case["P"], y, max(float(c[0]), 0.0))
                fr.kinetics()
                return [fr.yout[7]]

            # Piece by piece between the course's points, each piece's
            # dense solution kept with its start.
            end = max(self.span(), 1e-300)
            starts = [0.0, *course_points(case, 0.0, end)]
            pieces, c0 = [], [0.0]
            for a, b in zip(starts, [*starts[1:], end]):
                s = solve_ivp(rc, (a, b), c0, method="DOP853", rtol=1e-13, atol=1e-20,
                              dense_output=True)
                if not s.success:
                    raise RuntimeError(f"the inlet's coke: {s.message}")
                pieces.append((a, s.sol))
                c0 = [float(s.y[0, -1])]
            self.inlet = pieces
        if not t > 0:
            return 0.0
        a, sol = max((p for p in self.inlet if p[0] <= t), key=lambda p: p[0])
        return float(sol(t)[0])

    def peak(self, t, x):
        return coke_peak(x[:self.n], x[-1] if self.held else self.inlet_coke(t))

    def state(self, t):
        """The state at t, from the latest one sampled at or before it, and
        the bed's temperatures there (sampled too)."""
        if t not in self.samples:
            t0 = max(k for k in self.samples if k <= t)
            x0, h0, _ = self.samples[t0]
            x, h = self.advance(t0, x0, t, h0)
            self.samples[t] = (x, h, self.bed.T_range_at(x[:self.n], t))
        return self.samples[t]

    def T_extreme(self, t_end, highest):
        """The highest (or lowest) gas temperature anywhere in the bed over
        the time on stream 0..t_end: the extreme of the samples (every step
        in time, the output times, t = 0 and t_end), where it lies between
        two of them refined by Brent's method between those two on the
        solution in time (each trial a solve to it and a gas pass), to
        1e-5 of their distance (the temperature to 1e-10 of its change
        over it)."""
        i = 1 if highest else 0
        self.state(t_end)
        ts = sorted(k for k in self.samples if k <= t_end)
        values = [self.samples[k][2][i] for k in ts]
        k = (max if highest else min)(range(len(ts)), key=values.__getitem__)
        if k == 0 or k == len(ts) - 1:
            return values[k]
        a, b = ts[k - 1], ts[k + 1]
        key = (a, b, highest)
        if key not in self.extremes:
            sign = -1.0 if highest else 1.0
            r = minimize_scalar(lambda t: sign * self.state(t)[2][i], bounds=(a, b),
                                method="bounded", options={"xatol": 1e-5 * (b - a)})
            found = self.state(float(r.x))[2][i]
            self.extremes[key] = (max if highest else min)(found, values[k])
        return self.extremes[key]

    def span(self):
        """The time on stream the run integrates over: to its last output
        time, or to a cycle's fixed time on stream where that is later."""
        on = self.case["on_stream"]
        return max(self.case["times"][-1], on if on is not None else 0.0)

    def coke_limit_time(self):
        """The first time the coke's peak reaches the case's coke limit
        within the run's span, by Brent's method between the samples that
        bracket it; None where it stays below."""
        limit, n = self.case["coke_limit"], self.n
        if limit is None:
            return None
        ts = sorted(k for k in self.samples if k <= self.span())
        peaks = [self.peak(k, self.samples[k][0]) for k in ts]
        for j in range(1, len(ts)):
            if peaks[j] >= limit:
                break
        else:
            return None
        if peaks[j] == limit:
            return ts[j]
        return brentq(lambda t: self.peak(t, self.state(t)[0]) - limit, ts[j - 1], ts[j],
                      xtol=1e-15, rtol=4 * np.finfo(float).eps, maxiter=200)

    def end(self, best):
        """The cycle's end (END_COLUMNS): at the coke limit where the coke
        reaches it first, else at the fixed time on stream, else at the best
        time on stream (best, or None); None where the run holds no end."""
        case, n = self.case, self.n
        t, why = None, None
        if case["on_stream"] is not None:
            t, why = case["on_stream"], "on_stream"
        elif best is not None:
            t, why = best[0], "best_time"
        t_coke = self.coke_limit_time()
        if t_coke is not None and (t is None or t_coke < t):
            t, why = t_coke, "coke_limit"
        if t is None:
            return None
        x = self.state(t)[0]
        B, C = x[n], x[n + 1]
        R, F2in = case["regeneration"], self.Fin[1]
        return [t, why, B / (t + R), B / (F2in * t), B / C if C > 0 else math.nan,
                CARBON * case["mass"] * float(np.mean(x[:n])), self.T_extreme(t, True)]

    def solve(self):
        """Rows at the case's output times, and per output time (t, state,
        last step, outlet F1)."""
        x = np.zeros(self.size)
        t, h = 0.0, None
        rows, states = [], []
        for t_out in self.case["times"]:
            if t_out > t:
                x, h = self.advance(t, x, t_out, h)
                t = t_out
            F, r = self.row(t_out, x)
            rows.append(r)
            states.append((t_out, x, h, F[0]))
            if self.log:
                self.log(f"t = {t_out:g} h: {self.passes} gas passes so far")
        if 0.0 not in self.samples:  # the fresh bed's hot spot, also where t = 0 is not output
            self.samples[0.0] = (np.zeros(self.size), None,
                                 self.bed.T_range_at(np.zeros(self.n)))
        if self.span() > t:  # on stream past the last output time
            x, h = self.advance(t, x, self.span(), h)
            self.samples[self.span()] = (x, h, self.bed.T_range_at(x[:self.n], self.span()))
        iT = COLUMNS.index("T_bed_max_run_K")
        for r in rows:
            r[iT], r[iT + 1] = self.T_extreme(r[0], True), self.T_extreme(r[0], False)
        return rows, states

    def best(self, states):
        """The best time on stream and the figures there (BEST_COLUMNS), or
        None where the average B / (t + R) still rises at the last output
        time or never exceeds zero."""
        R, n = self.case["regeneration"], self.n
        F1in, F2in = self.Fin[0], self.Fin[1]

        def g(t, x, F1):
            return (F1 - F1in) * (t + R) - x[n]

        gs = [g(t, x, F1) for t, x, _, F1 in states]
        for j in range(len(states) - 1):
            if gs[j] > 0 and gs[j + 1] <= 0:
                break
        else:
            return None
        (ta, xa, ha, _), (tb, xb, hb, _) = states[j], states[j + 1]
        known = {ta: (xa, ha), tb: (xb, hb)}

        def state(t):
            """The state at t, from the latest one known at or before it."""
            if t not in known:
                t0 = max(k for k in known if k <= t)
                known[t] = self.advance(t0, known[t0][0], t, known[t0][1])
            return known[t][0]

        def G(t):
            x = state(t)
            return g(t, x, self.bed.gas_pass(x[:n], t)[0][0])

        if gs[j + 1] == 0:
            t = tb
        else:
            t = brentq(G, ta, tb, xtol=1e-15, rtol=4 * np.finfo(float).eps, maxiter=200)
        x = state(t)
        B, C = x[n], x[n + 1]
        production = B / (t + R)
        if not production > 0:
            return None
        if self.log:
            self.log(f"best time on stream {t!r} h: {self.passes} gas passes so far")
        return [t, production, B / (F2in * t), B / C,
                CARBON * self.case["mass"] * float(np.mean(x[:n]))]


def solve(case, gas_rtol=GAS_RTOL, time_rtol=TIME_RTOL, library=None, log=None,
          gas_method=DOP853, time_method=DOP853, best=False):
    """Rows (t and the outlet columns) at the case's output times; with
    best, also the row of BEST_COLUMNS at the best time on stream (None
    where there is none)."""
    cycle = Cycle(case, gas_rtol, time_rtol, library, log, gas_method, time_method)
    rows, states = cycle.solve()
    if not best:
        return rows
    at_best = cycle.best(states)
    return rows, at_best, cycle.end(at_best)


def fmt(v):
    if isinstance(v, str):
        return v
    return "" if math.isnan(v) else repr(float(v))


def write_csv(rows, path, columns=COLUMNS):
    with open(path, "w") as f:
        f.write(",".join(columns) + "\n")
        for r in rows:
            f.write(",".join(fmt(v) for v in r) + "\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("case", help="case TOML, as morvel-host reactor --print-case writes it")
    ap.add_argument("out", help="outlet CSV to write")
    ap.add_argument("--best", metavar="BEST.csv",
                    help="write the best time on stream and its figures here (a case with"
                    " [cycle] regeneration; no file where the run has no best time)")
    ap.add_argument("--end", metavar="END.csv",
                    help="with --best, write the cycle's end and its figures here (no file"
                    " where the run holds no end)")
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
    case = read_case(a.case)
    if a.best and case["regeneration"] is None:
        ap.error(f"--best: {a.case} has no [cycle] regeneration")
    if a.end and not a.best:
        ap.error("--end goes with --best")
    rows = solve(case, a.gas_rtol, a.time_rtol, a.library, log,
                 METHODS[a.gas_method], METHODS[a.time_method], best=bool(a.best))
    if a.best:
        rows, best, end = rows
        if best is None:
            print(f"{a.case}: no best time on stream within the output times", file=sys.stderr)
        else:
            write_csv([best], a.best, BEST_COLUMNS)
        if a.end:
            if end is None:
                print(f"{a.case}: no end of the cycle within the run", file=sys.stderr)
            else:
                write_csv([end], a.end, END_COLUMNS)
    write_csv(rows, a.out)


if __name__ == "__main__":
    main()
