// Counts every allocation the process makes while a burst of calls of every
// export runs, and requires none.  malloc and its kin are interposed for the
// whole process, the loaded library included; operator new goes through
// malloc and is counted on its own as well.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "loader/library.hpp"
#include "rows.hpp"

extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_calloc(std::size_t, std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);
extern "C" void __libc_free(void *);

namespace {
bool counting = false;
std::uint64_t events = 0;
void note() {
  if (counting)
    ++events;
}
} // namespace

extern "C" void *malloc(std::size_t n) { note(); return __libc_malloc(n); }
extern "C" void *calloc(std::size_t a, std::size_t b) { note(); return __libc_calloc(a, b); }
extern "C" void *realloc(void *p, std::size_t n) { note(); return __libc_realloc(p, n); }
extern "C" void free(void *p) { note(); __libc_free(p); }
void *operator new(std::size_t n) {
  note();
  if (void *p = __libc_malloc(n ? n : 1))
    return p;
  std::abort();
}
void operator delete(void *p) noexcept { note(); __libc_free(p); }
void operator delete(void *p, std::size_t) noexcept { note(); __libc_free(p); }

int main() {
  morvel::loader::Library lib;
  if (!lib.open(morvel::loader::default_library_path())) {
    std::fprintf(stderr, "cannot load the library: %s\n", lib.error().c_str());
    return 1;
  }
  std::vector<morvel_routine *> fns;
  for (const morvel::test::Row &r : morvel::test::rows) {
    fns.push_back(lib.routine(r.name));
    if (!fns.back()) {
      std::fprintf(stderr, "no export %s\n", r.name);
      return 1;
    }
  }
  double xin[16] = {}, yout[32] = {};
  xin[0] = 900;
  xin[1] = 1.2;
  const double y[4] = {0.01, 0.3, 0.01, 0.68};
  for (int i = 0; i < 4; ++i)
    xin[2 + i] = y[i];
  xin[6] = 0.01;
  const std::int64_t nin[1] = {4}, nout[1] = {16};
  const std::int64_t kin[5] = {1, 2, 3, 7, 1}, kin_y[1] = {3}, kout[3] = {1, 5, 8};

  // The counter itself must see an allocation made while it counts.
  counting = true;
  void *volatile probe = std::malloc(24);
  std::free(probe);
  counting = false;
  if (events != 2) {
    std::fprintf(stderr, "the allocation counter is not interposed (%llu events)\n",
                 static_cast<unsigned long long>(events));
    return 1;
  }
  events = 0;

  counting = true;
  for (int i = 0; i < 10000; ++i) {
    xin[0] = 700 + 0.03 * i;
    xin[6] = 1e-6 * i;
    for (std::size_t r = 0; r < fns.size(); ++r)
      fns[r](xin, nin, yout, nout, r == 0 ? kin_y : kin, kout, nullptr);
  }
  counting = false;

  std::printf("%llu allocation events during %zu calls\n",
              static_cast<unsigned long long>(events), 10000 * fns.size());
  return events == 0 ? 0 : 1;
}
