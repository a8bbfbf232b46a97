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
#include <utility>

#include "loader/solve_guard.hpp"

namespace {

// A front end named prog whose failed runs end with status 7.
[[noreturn]] void prog_ends(const std::string &library, const std::string &doing) {
  std::fprintf(stderr, "prog: %s\n", morvel::loader::ended_the_process(library, doing).c_str());
  std::fflush(stderr);
  std::_Exit(7);
}

struct Guard : morvel::loader::SolveUnderWay {
  explicit Guard(std::string library, std::string doing = "during a solve",
                 std::function<void()> undo = {})
      : SolveUnderWay(prog_ends, std::move(library), std::move(doing), std::move(undo)) {}
};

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
         const Guard g("b");
         library_exits();
       },
       7, said("b")},
      {"the loading",
       [] {
         const Guard g("b", "while loading");
         library_exits();
       },
       7, said("b", "while loading")},
      {"by quick_exit",
       [] {
         const Guard g("b");
         std::quick_exit(0);
       },
       7, said("b")},
      {"on a thread of the solve",
       [] {
         const Guard g("b");
         std::thread([] { library_exits(); }).join();
       },
       7, said("b")},
      {"nested, the inner one ended",
       [] {
         const Guard a("a");
         { const Guard b("b"); }
         library_exits();
       },
       7, said("a")},
      // Two callers' solves on two threads need not end in the order they
      // began: the one still under way stands.
      {"the older one ended first",
       [] {
         auto a = std::make_unique<Guard>("a");
         const Guard b("b");
         a.reset();
         library_exits();
       },
       7, said("b")},
      {"every one ended",
       [] {
         { const Guard g("b"); }
         library_exits();
       },
       0, ""},
      {"what the run made undone first",
       [] {
         const Guard g("b", "during a solve", [] { std::fputs("undone\n", stderr); });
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
