// The frame itself: names, positions, the reserved argument, the zero-filler.
#include <cstdint>
#include <string>

#include "harness.hpp"

namespace {

using namespace morvel::test;

TEST(Frame, EveryExportResolvesByName) {
  ASSERT_EQ(std::size(export_names), 7u);
  for (const char *name : export_names)
    EXPECT_NE(library().routine(name), nullptr) << name;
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

} // namespace
