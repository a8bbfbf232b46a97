// The frame itself: names, positions, the reserved argument, the zero-filler.
#include <cstdint>
#include <string>

#include "harness.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {

using namespace morvel::test;

TEST(Frame, EveryExportResolvesByName) {
  ASSERT_EQ(std::size(export_names), 7u);
  for (std::string_view name : export_names)
    EXPECT_NE(library().routine(std::string(name).c_str()), nullptr) << name;
  // Model routines and helpers are not exported, nor decorated variants.
  for (const char *name : {"GCTSL_CALC", "morvel_pugctsl", "MORVEL_PUGCTSL_",
                           "_MORVEL_PUGCTSL", "MORVEL_PUGCTSL@56"})
    EXPECT_EQ(library().routine(name), nullptr) << name;
}

struct ZeroFill {
  std::int64_t m, kout;
};

TEST(Frame, ZeroFillerWritesExactlyItsRange) {
  const ZeroFill cases[] = {{13, 5}, {1, 1}, {1, 40}, {40, 1}, {3, 38}};
  for (const ZeroFill &z : cases) {
    SCOPED_TRACE(testing::Message() << "m " << z.m << " KOUT(1) " << z.kout);
    Frame f(6, 40);
    f.in(1, 6).in(2, 5).in(3, 1).in(4, 2).in(5, 3);
    f.m(z.m).out(1, z.kout, z.m);
    f.call(routine("MORVEL_PUGISOPP"));
    for (std::int64_t q = z.kout; q < z.kout + z.m; ++q)
      EXPECT_EQ(bits(f.yout(q)), 0u) << "YOUT(" << q << ")";
  }
}

TEST(Frame, ZeroFillerWithNoLengthWritesNothing) {
  for (std::int64_t m : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    Frame f(6, 8);
    f.in(1, 1).in(2, 2).in(3, 3).in(4, 4).in(5, 5);
    f.m(m);
    f.out(1, 4, 0);
    f.call(routine("MORVEL_PUGISOPP")); // checks YOUT untouched
  }
}

// Every export, on one frame shape each, with RSRV null and with RSRV a
// pointer that would fault if followed.
TEST(Frame, ReservedArgumentIsNeverFollowed) {
  void *const reserved[] = {nullptr, reinterpret_cast<void *>(std::uintptr_t{8})};
  for (void *rsrv : reserved)
    call_every_export_once(rsrv);
}

// A value vector far longer than 2^32 elements, reserved but not backed:
// only the pages that a quantity touches cost memory.
class SparseVector {
public:
  explicit SparseVector(std::uint64_t len) : bytes_(len * sizeof(double)) {
#if defined(_WIN32)
    base_ = VirtualAlloc(nullptr, bytes_, MEM_RESERVE, PAGE_NOACCESS);
#else
    base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base_ == MAP_FAILED)
      base_ = nullptr;
#endif
  }
  ~SparseVector() {
#if defined(_WIN32)
    if (base_)
      VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_)
      munmap(base_, bytes_);
#endif
  }
  SparseVector(const SparseVector &) = delete;
  SparseVector &operator=(const SparseVector &) = delete;

  bool ok() const { return base_ != nullptr; }
  double *data() const { return static_cast<double *>(base_); }
  // Element at 1-based position pos, its page made usable first.
  double &at(std::int64_t pos) {
    double *p = data() + (pos - 1);
#if defined(_WIN32)
    VirtualAlloc(p, sizeof(double), MEM_COMMIT, PAGE_READWRITE);
#endif
    return *p;
  }

private:
  std::uint64_t bytes_;
  void *base_ = nullptr;
};

// Positions are 64-bit integers: every export, its quantities placed beyond
// 2^31 (where a 32-bit signed position turns negative) and beyond 2^32
// (where an unsigned one wraps to a small position), agrees bitwise with its
// model routine on compact copies and leaves the elements around its
// outputs alone.
TEST(Frame, PositionsBeyondTwoToThe31Work) {
  constexpr std::int64_t two31 = std::int64_t{1} << 31, two30 = two31 / 2;
  SparseVector XIN(std::uint64_t{1} << 32 | 64), YOUT(std::uint64_t{1} << 32 | 64);
  ASSERT_TRUE(XIN.ok() && YOUT.ok()) << "cannot reserve 2 x 32 GiB of address space";
  const double scalar[] = {900, 1.2, 0, 0.002}; // T, P, -, c by input
  const double y[] = {0.1, 0.5, 0.1, 0.3};
  const std::int64_t n = 4, m = 3;

  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::int64_t KIN[5] = {}, KOUT[3] = {};
    std::vector<double> in[5];
    const double *in_p[5] = {};
    for (int j = 0; j < row.n_in; ++j) {
      KIN[j] = two31 + 1 + j * (two30 / 2); // the last lands at 2^32 + 1
      if (row.in[j] == In::Y4 || row.in[j] == In::Yn)
        in[j].assign(std::begin(y), std::end(y));
      else if (row.in[j] == In::Scalar)
        in[j] = {scalar[j]};
      for (std::size_t i = 0; i < in[j].size(); ++i)
        XIN.at(KIN[j] + static_cast<std::int64_t>(i)) = in[j][i];
      in[j].resize(8, 0.0);
      in_p[j] = in[j].data();
    }
    std::vector<double> want[3];
    double *out_p[3] = {};
    for (int k = 0; k < row.n_out; ++k) {
      KOUT[k] = two31 + 1 + (2 - k) * two30; // 2^32 + 1, then down to 2^31 + 1
      want[k].assign(static_cast<std::size_t>(out_len(row.out[k], m)), 0.0);
      for (std::int64_t q = KOUT[k] - 1; q <= KOUT[k] + out_len(row.out[k], m); ++q)
        YOUT.at(q) = guard(static_cast<std::uint64_t>(q));
      out_p[k] = want[k].data();
    }
    row.direct(in_p, n, m, out_p);
    const std::int64_t NIN[1] = {n}, NOUT[1] = {m};
    routine(row.name)(XIN.data(), NIN, YOUT.data(), NOUT, KIN, KOUT, nullptr);

    for (int k = 0; k < row.n_out; ++k) {
      const std::int64_t len = out_len(row.out[k], m);
      EXPECT_EQ(bits(YOUT.at(KOUT[k] - 1)), bits(guard(static_cast<std::uint64_t>(KOUT[k] - 1))));
      EXPECT_EQ(bits(YOUT.at(KOUT[k] + len)), bits(guard(static_cast<std::uint64_t>(KOUT[k] + len))));
      for (std::int64_t i = 0; i < len; ++i)
        EXPECT_EQ(bits(YOUT.at(KOUT[k] + i)), bits(want[k][static_cast<std::size_t>(i)]))
            << "output " << k + 1 << " element " << i + 1 << " at position " << KOUT[k] + i;
    }
  }
}

} // namespace
