// Calls the exports as a host does: the library loaded by file name, each
// routine looked up by name, every quantity at a 1-based position inside
// vectors whose other elements are guards (NaNs with distinct payloads).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_gen.hpp"
#include "loader/exports.hpp"
#include "loader/library.hpp"

namespace morvel::test {

// The export list, as the loader has it from frame/exports.txt.
using loader::export_names;

inline loader::Library &library() {
  static loader::Library lib;
  static const bool loaded = lib.open(loader::default_library_path());
  if (!loaded)
    ADD_FAILURE() << "cannot load " << loader::default_library_path() << ": "
                  << lib.error();
  return lib;
}

// The seven exports of the library, resolved once.
inline const loader::Exports &exports() {
  static loader::Exports e;
  static const bool ok = [] {
    const auto missing = loader::resolve(library(), e);
    if (!missing.empty())
      ADD_FAILURE() << "missing export " << missing.front();
    return missing.empty();
  }();
  (void)ok;
  return e;
}

inline morvel_routine *routine(const char *name) {
  morvel_routine *f = library().routine(name);
  if (!f)
    ADD_FAILURE() << "no export " << name;
  return f;
}

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline double guard(std::uint64_t tag) { return guard_nan(tag); }

// Poison for list entries that no routine may read: as a position it would
// land far outside any vector.
inline constexpr std::int64_t poison = std::int64_t{1} << 50;

class Frame {
public:
  Frame(std::size_t xin_len, std::size_t yout_len)
      : XIN(xin_len), YOUT(yout_len), NIN(8, poison), NOUT(8, poison),
        KIN(8, poison), KOUT(8, poison) {
    for (std::size_t i = 0; i < xin_len; ++i)
      XIN[i] = guard(i);
    for (std::size_t i = 0; i < yout_len; ++i)
      YOUT[i] = guard(0x100000 + i);
  }

  // Input j starts at 1-based position pos; values may be empty for an
  // input whose value no routine reads.
  Frame &in(int j, std::int64_t pos, std::initializer_list<double> values = {}) {
    KIN[j - 1] = pos;
    std::size_t q = static_cast<std::size_t>(pos - 1);
    for (double v : values)
      XIN.at(q++) = v;
    return *this;
  }
  Frame &out(int k, std::int64_t pos, std::int64_t len) {
    KOUT[k - 1] = pos;
    outputs_.push_back({pos, len});
    return *this;
  }
  Frame &n(std::int64_t v) { NIN[0] = v; return *this; }
  Frame &m(std::int64_t v) { NOUT[0] = v; return *this; }

  // Calls f on the frame, then checks that XIN is bitwise unchanged, that
  // YOUT changed nowhere outside the declared outputs and that every
  // declared output element was written.
  void call(morvel_routine *f, void *RSRV = nullptr) {
    ASSERT_NE(f, nullptr);
    const std::vector<double> xin0 = XIN, yout0 = YOUT;
    f(XIN.data(), NIN.data(), YOUT.data(), NOUT.data(), KIN.data(),
      KOUT.data(), RSRV);
    for (std::size_t i = 0; i < XIN.size(); ++i)
      EXPECT_EQ(bits(XIN[i]), bits(xin0[i])) << "XIN(" << i + 1 << ") changed";
    for (std::size_t i = 0; i < YOUT.size(); ++i) {
      const bool declared = inside(static_cast<std::int64_t>(i + 1));
      if (declared)
        EXPECT_NE(bits(YOUT[i]), bits(yout0[i]))
            << "YOUT(" << i + 1 << ") not written";
      else
        EXPECT_EQ(bits(YOUT[i]), bits(yout0[i]))
            << "YOUT(" << i + 1 << ") written outside the outputs";
    }
  }

  // Element i (from 1) of output k.
  double out_value(int k, int i = 1) const {
    return YOUT.at(static_cast<std::size_t>(KOUT[k - 1] - 1 + i - 1));
  }
  double yout(std::int64_t pos) const { return YOUT.at(pos - 1); }
  std::size_t yout_size() const { return YOUT.size(); }

private:
  struct Range {
    std::int64_t pos, len;
  };
  bool inside(std::int64_t pos) const {
    for (const Range &r : outputs_)
      if (pos >= r.pos && pos < r.pos + r.len)
        return true;
    return false;
  }

  std::vector<double> XIN, YOUT;
  std::vector<std::int64_t> NIN, NOUT, KIN, KOUT;
  std::vector<Range> outputs_;
};

// One call of every export on an ordinary state, each on its own frame
// shape with the Frame checks, passing RSRV as given.
inline void call_every_export_once(void *RSRV = nullptr) {
  {
    Frame f(10, 2);
    f.in(1, 3, {0.2, 0.3, 0.1, 0.4}).n(4).out(1, 2, 1);
    f.call(routine("MORVEL_PUAVMOLW"), RSRV);
  }
  for (const char *name : {"MORVEL_PUGENTHM", "MORVEL_PUGHCAPMCV", "MORVEL_PUGVISC"}) {
    Frame f(10, 2);
    f.in(1, 10, {700}).in(2, 1).in(3, 3, {0.2, 0.3, 0.1, 0.4}).n(4).out(1, 1, 1);
    f.call(routine(name), RSRV);
    // The unread input 2 holds a guard NaN; the result stays finite.
    EXPECT_TRUE(std::isfinite(f.out_value(1))) << name;
  }
  {
    Frame f(10, 9);
    f.in(1, 1, {880}).in(2, 2, {1.5}).in(3, 5, {0.1, 0.5, 0.1, 0.3}).in(4, 10, {0.002});
    f.out(1, 6, 4).out(2, 1, 3).out(3, 9, 1);
    f.call(routine("MORVEL_PUGCTSL"), RSRV);
  }
  {
    Frame f(2, 3);
    f.in(1, 2).in(2, 1).out(1, 1, 3);
    f.call(routine("MORVEL_PUGCTHT"), RSRV);
  }
  {
    Frame f(5, 4);
    f.in(1, 1).in(2, 2).in(3, 3).in(4, 4).in(5, 5).m(2).out(1, 2, 2);
    f.call(routine("MORVEL_PUGISOPP"), RSRV);
  }
}

// Passes when v rounds to ref at the last digit ref is written with
// ("0.0423082" is good to 5e-8, "1.6e-20" to 5e-22).
inline ::testing::AssertionResult Digits(const char *v_expr, const char *,
                                         double v, const char *ref) {
  const std::string s(ref);
  const std::size_t e = s.find_first_of("eE");
  const std::string mant = s.substr(0, e);
  const int exp10 = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  const std::size_t dot = mant.find('.');
  const int decimals =
      dot == std::string::npos ? 0 : static_cast<int>(mant.size() - dot - 1);
  const double want = std::strtod(ref, nullptr);
  const double tol = 0.5 * std::pow(10.0, exp10 - decimals) * (1 + 1e-9);
  if (std::fabs(v - want) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << v_expr << " = " << testing::PrintToString(v)
         << " does not round to " << ref
         << " (off by " << std::fabs(v - want) << ", allowed " << tol << ")";
}
#define EXPECT_DIGITS(v, ref) EXPECT_PRED_FORMAT2(::morvel::test::Digits, v, ref)

// Relative agreement, for results that may differ in the last bits between
// C runtimes (exp, pow).
inline ::testing::AssertionResult Near(const char *a_expr, const char *b_expr,
                                       double a, double b) {
  if (bits(a) == bits(b) || std::fabs(a - b) <= 1e-12 * std::fabs(b))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << a_expr << " = " << testing::PrintToString(a) << " vs " << b_expr
         << " = " << testing::PrintToString(b);
}
#define EXPECT_REL(a, b) EXPECT_PRED_FORMAT2(::morvel::test::Near, a, b)

} // namespace morvel::test
