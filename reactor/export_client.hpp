// The reactor's client of the library: kinetics and properties of the
// local gas, each obtained through an export on the host's frame, with
// every call counted.
#pragma once

#include <array>
#include <cstdint>

#include "loader/exports.hpp"
#include "loader/frame.hpp"

namespace morvel::reactor {

using loader::Exports;
namespace frame = loader::frame;

struct Rates {
  std::array<double, 4> S; // kmol/(kg cat h)
  std::array<double, 3> r;
  double rc;
};

// All calls share one input array and one output array, so results are copied out before the next
// call can overwrite them. Inputs persist: what a method does not set keeps its value from an
// earlier call, or zero if there was none. The Exports object is held by reference and has to
// outlive the client.
class ExportClient {
public:
  explicit ExportClient(const Exports &e) : e_(e) {
    // Outputs start cleared, as a host clears its output vector.
    const std::int64_t nout[1] = {static_cast<std::int64_t>(yout_.size())};
    const std::int64_t kin[5] = {frame::T, frame::P, frame::y, frame::c, frame::c},
                       kout[1] = {1};
    call(loader::gisopp, nin4_, nout, kin, kout);
  }

  Rates rates(double T, double P, const double *y, double c) {
    set(T, P, y, c);
    const std::int64_t kin[4] = {frame::T, frame::P, frame::y, frame::c},
                       kout[3] = {frame::S, frame::r, frame::rc};
    call(loader::gctsl, nin4_, nout_, kin, kout);
    Rates out;
    // Frame positions count from 1, hence the - 1: S[2] is read from yout_[frame::S + 1].
    for (int i = 0; i < 4; ++i)
      out.S[i] = yout_[frame::S - 1 + i];
    for (int j = 0; j < 3; ++j)
      out.r[j] = yout_[frame::r - 1 + j];
    out.rc = yout_[frame::rc - 1];
    return out;
  }

  // Works on the T and P left in xin_: P from the last rates(), T from whichever of rates() or a
  // property call came later.
  std::array<double, 3> heats() { // kJ/mol
    const std::int64_t kin[2] = {frame::T, frame::P}, kout[1] = {1};
    call(loader::gctht, nin4_, nout_, kin, kout);
    return {yout_[0], yout_[1], yout_[2]};
  }

  // Replaces only the four y values; T, P and c in the input array stay as they were.
  double molar_mass(const double *y) { // kg/kmol
    set_y(y);
    const std::int64_t kin[1] = {frame::y}, kout[1] = {1};
    call(loader::avmolw, nin4_, nout_, kin, kout);
    return yout_[0];
  }
  double heat_capacity(double T, const double *y) { return prop(loader::ghcapmcv, T, y); }
  double enthalpy(double T, const double *y) { return prop(loader::genthm, T, y); }
  double viscosity(double T, const double *y) { return prop(loader::gvisc, T, y); }

  // The constructor's gisopp call counts too, so a fresh client already reports 1.
  std::uint64_t calls() const { return calls_; }

private:
  void set_y(const double *y) {
    for (int i = 0; i < 4; ++i)
      xin_[frame::y - 1 + i] = y[i];
  }
  void set(double T, double P, const double *y, double c) {
    xin_[frame::T - 1] = T;
    xin_[frame::P - 1] = P;
    set_y(y);
    xin_[frame::c - 1] = c;
  }
  // P is listed among the inputs but not set here, so the routine is pointed at the value from the
  // last rates(), or at zero before one.
  double prop(loader::Routine fn, double T, const double *y) {
    xin_[frame::T - 1] = T;
    set_y(y);
    const std::int64_t kin[3] = {frame::T, frame::P, frame::y}, kout[1] = {1};
    call(fn, nin4_, nout_, kin, kout);
    return yout_[0];
  }
  void call(loader::Routine fn, const std::int64_t *nin, const std::int64_t *nout,
            const std::int64_t *kin, const std::int64_t *kout) {
    e_[fn](xin_.data(), nin, yout_.data(), nout, kin, kout, nullptr);
    ++calls_;
  }

  const Exports &e_;
  std::array<double, frame::xin_size> xin_{};
  std::array<double, frame::yout_size> yout_{};
  const std::int64_t nin4_[1] = {4};
  const std::int64_t nout_[1] = {0};
  std::uint64_t calls_ = 0;
};

} // namespace morvel::reactor
