// The guard against a model library that ends the process during a solve
// (loader/solve_guard.hpp), each case in a child process: its exit status
// and everything it wrote to standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "loader/solve_guard.hpp"

namespace {

using morvel::loader::SolveUnderWay;

// What a library's call does that ends the process with "success".
[[noreturn]] void library_exits() { std::exit(0); }

std::string said(const std::string &library, const std::string &doing = "during a solve") {
  return "prog: library '" + library + "' ended the process " + doing +
         ": the run did not finish\n";
}

TEST(SolveGuard, AnEndUnderASolveIsTheFrontEndsFailureNamingTheNewestGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char *what;
    std::function<void()> run;
    int status;
    std::string stderr_text;
  };
  const Row rows[] = {
      {"no solve under way", [] { library_exits(); }, 0, ""},
      {"a solve under way",
       [] {
         const SolveUnderWay g("prog", 7, "b");
         library_exits();
       },
       7, said("b")},
      {"the loading",
       [] {
         const SolveUnderWay g("prog", 7, "b", "while loading");
         library_exits();
       },
       7, said("b", "while loading")},
      {"by quick_exit",
       [] {
         const SolveUnderWay g("prog", 7, "b");
         std::quick_exit(0);
       },
       7, said("b")},
      {"on a thread of the solve",
       [] {
         const SolveUnderWay g("prog", 7, "b");
         std::thread([] { library_exits(); }).join();
       },
       7, said("b")},
      {"nested, the inner one ended",
       [] {
         const SolveUnderWay a("prog", 7, "a");
         { const SolveUnderWay b("prog", 7, "b"); }
         library_exits();
       },
       7, said("a")},
      // Two callers' solves on two threads need not end in the order they
      // began: the one still under way stands.
      {"the older one ended first",
       [] {
         auto a = std::make_unique<SolveUnderWay>("prog", 7, "a");
         const SolveUnderWay b("prog", 7, "b");
         a.reset();
         library_exits();
       },
       7, said("b")},
      {"every one ended",
       [] {
         { const SolveUnderWay g("prog", 7, "b"); }
         library_exits();
       },
       0, ""},
      {"what the run made undone first",
       [] {
         const SolveUnderWay g("prog", 7, "b", "during a solve",
                               [] { std::fputs("undone\n", stderr); });
         library_exits();
       },
       7, "undone\n" + said("b")},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EXIT(r.run(), ::testing::ExitedWithCode(r.status), "^" + r.stderr_text + "$");
  }
}

} // namespace
