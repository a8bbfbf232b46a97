// The implicit method of the reactor's integrations, for the stiff fronts
// of a bed (a flow running out at a high pressure, a long bed): a
// six-stage Rosenbrock method of order 4 with an embedded order-3 error
// estimate, L-stable and stiffly accurate (the coefficients of Hairer and
// Wanner's RODAS set, Solving ODEs II, VI.4), on an autonomous system.
// The Jacobian is taken by forward differences and kept while the step is
// retried from the same state.  Small and dense: std::array and a
// partial-pivoting LU of its own.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "reactor/problem.hpp"

namespace morvel::reactor {

template <std::size_t N>
class Rosenbrock {
public:
  using State = std::array<double, N>;
  static constexpr int order = 4, error_order = 3;
  // The explicit pair's rule for a refused step (rk.hpp): e^(-1/2).
  static constexpr int shrink_order = error_order - 1;

  // The derivative depends on the first `depends` components only (along
  // the bed, Q, the coking rate's integral, feeds nothing back); scale_j is
  // the size below which component j counts as zero, which bounds its
  // difference step from below.
  Rosenbrock(std::size_t depends, State scale) : depends_(depends), scale_(scale) {}

  // A new right-hand side (the next cell's coke): the kept Jacobian is stale.
  void forget() { have_jacobian_ = false; }

  template <class Problem>
    requires Autonomous<Problem, State>
  void step(Problem &problem, const State &x, const State &dxdt, double, double h, State &out,
            State &dxdt_out, State &err) {
    auto f = [&problem](const State &u, State &du) { problem.f(u, du); };
    if (!have_jacobian_ || x != x_jacobian_)
      jacobian(f, x, dxdt);
    // A = I / (gamma h) - J, factorised once for the six stages.
    std::array<State, N> A;
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = 0; j < N; ++j)
        A[i][j] = (i == j ? 1.0 / (gamma * h) : 0.0) - J_[i][j];
    std::array<std::size_t, N> pivot;
    factorise(A, pivot);

    State g1, g2, g3, g4, g5, u, fu;
    auto solve = [&](State &g) { substitute(A, pivot, g); };
    g1 = dxdt;
    solve(g1);
    for (std::size_t i = 0; i < N; ++i)
      u[i] = x[i] + a21 * g1[i];
    f(u, fu);
    for (std::size_t i = 0; i < N; ++i)
      g2[i] = fu[i] + c21 * g1[i] / h;
    solve(g2);
    for (std::size_t i = 0; i < N; ++i)
      u[i] = x[i] + a31 * g1[i] + a32 * g2[i];
    f(u, fu);
    for (std::size_t i = 0; i < N; ++i)
      g3[i] = fu[i] + (c31 * g1[i] + c32 * g2[i]) / h;
    solve(g3);
    for (std::size_t i = 0; i < N; ++i)
      u[i] = x[i] + a41 * g1[i] + a42 * g2[i] + a43 * g3[i];
    f(u, fu);
    for (std::size_t i = 0; i < N; ++i)
      g4[i] = fu[i] + (c41 * g1[i] + c42 * g2[i] + c43 * g3[i]) / h;
    solve(g4);
    for (std::size_t i = 0; i < N; ++i)
      u[i] = x[i] + a51 * g1[i] + a52 * g2[i] + a53 * g3[i] + a54 * g4[i];
    f(u, fu);
    for (std::size_t i = 0; i < N; ++i)
      g5[i] = fu[i] + (c51 * g1[i] + c52 * g2[i] + c53 * g3[i] + c54 * g4[i]) / h;
    solve(g5);
    for (std::size_t i = 0; i < N; ++i)
      u[i] += g5[i];
    f(u, fu);
    for (std::size_t i = 0; i < N; ++i)
      err[i] = fu[i] + (c61 * g1[i] + c62 * g2[i] + c63 * g3[i] + c64 * g4[i] + c65 * g5[i]) / h;
    solve(err);
    for (std::size_t i = 0; i < N; ++i)
      out[i] = u[i] + err[i];
    f(out, dxdt_out);
  }

private:
  // Forward differences, each unknown moved by the square root of the
  // rounding unit times its size (or the size below which it counts as
  // zero).
  template <class F>
  void jacobian(F &&f, const State &x, const State &fx) {
    State xp = x, fp;
    for (auto &row : J_)
      row.fill(0.0);
    for (std::size_t j = 0; j < depends_; ++j) {
      const double d = 1.4901161193847656e-08 * std::max(std::fabs(x[j]), scale_[j]);
      xp[j] = x[j] + d;
      f(xp, fp);
      xp[j] = x[j];
      for (std::size_t i = 0; i < N; ++i)
        J_[i][j] = (fp[i] - fx[i]) / d;
    }
    x_jacobian_ = x;
    have_jacobian_ = true;
  }

  // LU with partial pivoting, in place; a zero pivot leaves an infinite
  // solution, which the error norm refuses.
  static void factorise(std::array<State, N> &A, std::array<std::size_t, N> &pivot) {
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t p = k;
      for (std::size_t i = k + 1; i < N; ++i)
        if (std::fabs(A[i][k]) > std::fabs(A[p][k]))
          p = i;
      pivot[k] = p;
      std::swap(A[k], A[p]);
      for (std::size_t i = k + 1; i < N; ++i) {
        const double m = A[i][k] / A[k][k];
        A[i][k] = m;
        for (std::size_t j = k + 1; j < N; ++j)
          A[i][j] -= m * A[k][j];
      }
    }
  }
  static void substitute(const std::array<State, N> &A, const std::array<std::size_t, N> &pivot,
                         State &b) {
    // The rows were swapped whole as the factorisation went, so the
    // multipliers sit where the last swap left them: all the swaps first,
    // then the unit lower triangle.
    for (std::size_t k = 0; k < N; ++k)
      std::swap(b[k], b[pivot[k]]);
    for (std::size_t k = 0; k < N; ++k)
      for (std::size_t i = k + 1; i < N; ++i)
        b[i] -= A[i][k] * b[k];
    for (std::size_t k = N; k-- > 0;) {
      for (std::size_t j = k + 1; j < N; ++j)
        b[k] -= A[k][j] * b[j];
      b[k] /= A[k][k];
    }
  }

  static constexpr double gamma = 0.25;
  static constexpr double a21 = 1.544, a31 = 0.9466785280815826, a32 = 0.2557011698983284,
                          a41 = 3.314825187068521, a42 = 2.896124015972201,
                          a43 = 0.9986419139977817, a51 = 1.221224509226641,
                          a52 = 6.019134481288629, a53 = 12.53708332932087,
                          a54 = -0.687886036105895;
  static constexpr double c21 = -5.6688, c31 = -2.430093356833875, c32 = -0.2063599157091915,
                          c41 = -0.1073529058151375, c42 = -9.594562251023355,
                          c43 = -20.47028614809616, c51 = 7.496443313967647,
                          c52 = -10.24680431464352, c53 = -33.99990352819905,
                          c54 = 11.7089089320616, c61 = 8.083246795921522,
                          c62 = -7.981132988064893, c63 = -31.52159432874371,
                          c64 = 16.31930543123136, c65 = -6.058818238834054;

  std::size_t depends_;
  State scale_;
  std::array<State, N> J_{};
  State x_jacobian_{};
  bool have_jacobian_ = false;
};

} // namespace morvel::reactor
