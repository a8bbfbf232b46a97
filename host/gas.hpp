// The reactor's view of the library: kinetics and properties of the local
// gas, each obtained through an export on a frame of the host's own, with
// every call counted.
#pragma once

#include <array>
#include <cstdint>

#include "host/exports.hpp"

namespace morvel::host {

struct Rates {
  std::array<double, 4> S; // kmol/(kg cat h)
  std::array<double, 3> r;
  double rc;
};

class Gas {
public:
  explicit Gas(const Exports &e) : e_(e) {
    // Outputs start cleared, as a host clears its output vector.
    const std::int64_t nout[1] = {static_cast<std::int64_t>(yout_.size())};
    const std::int64_t kin[5] = {1, 2, 3, 7, 1}, kout[1] = {1};
    call(e_.gisopp, nin4_, nout, kin, kout);
  }

  Rates rates(double T, double P, const double *y, double c) {
    set(T, P, y, c);
    const std::int64_t kin[4] = {T_, P_, y_, c_}, kout[3] = {1, 5, 8};
    call(e_.gctsl, nin4_, nout_, kin, kout);
    Rates out;
    for (int i = 0; i < 4; ++i)
      out.S[i] = yout_[i];
    for (int j = 0; j < 3; ++j)
      out.r[j] = yout_[4 + j];
    out.rc = yout_[7];
    return out;
  }

  std::array<double, 3> heats() { // kJ/mol
    const std::int64_t kin[2] = {T_, P_}, kout[1] = {1};
    call(e_.gctht, nin4_, nout_, kin, kout);
    return {yout_[0], yout_[1], yout_[2]};
  }

  double molar_mass(const double *y) { // kg/kmol
    set_y(y);
    const std::int64_t kin[1] = {y_}, kout[1] = {1};
    call(e_.avmolw, nin4_, nout_, kin, kout);
    return yout_[0];
  }
  double heat_capacity(double T, const double *y) { return prop(e_.ghcapmcv, T, y); }
  double enthalpy(double T, const double *y) { return prop(e_.genthm, T, y); }
  double viscosity(double T, const double *y) { return prop(e_.gvisc, T, y); }

  std::uint64_t calls() const { return calls_; }

private:
  // XIN: T, P, y(1..4), c at these 1-based positions.
  static constexpr std::int64_t T_ = 1, P_ = 2, y_ = 3, c_ = 7;

  void set_y(const double *y) {
    for (int i = 0; i < 4; ++i)
      xin_[y_ - 1 + i] = y[i];
  }
  void set(double T, double P, const double *y, double c) {
    xin_[T_ - 1] = T;
    xin_[P_ - 1] = P;
    set_y(y);
    xin_[c_ - 1] = c;
  }
  double prop(morvel_routine *fn, double T, const double *y) {
    xin_[T_ - 1] = T;
    set_y(y);
    const std::int64_t kin[3] = {T_, P_, y_}, kout[1] = {1};
    call(fn, nin4_, nout_, kin, kout);
    return yout_[0];
  }
  void call(morvel_routine *fn, const std::int64_t *nin, const std::int64_t *nout,
            const std::int64_t *kin, const std::int64_t *kout) {
    fn(xin_.data(), nin, yout_.data(), nout, kin, kout, nullptr);
    ++calls_;
  }

  const Exports &e_;
  std::array<double, 7> xin_{};
  std::array<double, 8> yout_{};
  const std::int64_t nin4_[1] = {4};
  const std::int64_t nout_[1] = {0};
  std::uint64_t calls_ = 0;
};

} // namespace morvel::host
