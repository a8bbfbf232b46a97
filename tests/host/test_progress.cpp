// The progress line that reactor, compare and sweep share: when a line is
// due, what reaches the terminal, and that the line is gone at the end.
// Times are given, not waited for.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "host/progress.hpp"

namespace {

using morvel::host::ProgressLine;
using ms = std::chrono::milliseconds;
const ProgressLine::Clock::time_point t0{};

// Everything written to f so far.
std::string written(std::FILE *f) {
  std::fflush(f);
  const long end = std::ftell(f);
  std::string text(static_cast<std::size_t>(end), '\0');
  std::rewind(f);
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fseek(f, 0, SEEK_END);
  return text;
}

struct Out {
  std::FILE *f = std::tmpfile();
  ~Out() {
    if (f)
      std::fclose(f);
  }
};

TEST(ProgressLine, IsDueAfterTheFirstDelayThenAtMostOnceAnInterval) {
  Out out;
  ASSERT_TRUE(out.f);
  ProgressLine line(out.f, true, ms(500), ms(100), t0);
  struct Step {
    int at_ms;
    bool due;
    bool show;
  };
  const Step steps[] = {
      {0, false, false},   {499, false, false}, {500, true, true},  {550, false, false},
      {599, false, false}, {600, true, false},  {900, true, true},  {999, false, false},
      {1000, true, true},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(line.due(t0 + ms(s.at_ms)), s.due) << "at " << s.at_ms << " ms";
    if (s.show)
      line.show("x", t0 + ms(s.at_ms));
  }
}

TEST(ProgressLine, RewritesInPlaceAndErasesAtTheEnd) {
  Out out;
  ASSERT_TRUE(out.f);
  {
    ProgressLine line(out.f, true, ms(0), ms(0), t0);
    EXPECT_TRUE(line.on());
    line.clear(); // nothing shown: nothing to erase
    EXPECT_EQ(written(out.f), "");
    line.show("  1 of 20 states ");
    line.show("  2 of 20");
    // Back to the start of the line, the text, the rest of a longer one erased.
    EXPECT_EQ(written(out.f), "\r  1 of 20 states \033[K\r  2 of 20\033[K");
    line.clear();
    line.clear(); // erased once
    EXPECT_EQ(written(out.f), "\r  1 of 20 states \033[K\r  2 of 20\033[K\r\033[K");
    line.show("  3 of 20");
  } // a line still shown when its owner ends is erased too
  EXPECT_EQ(written(out.f),
            "\r  1 of 20 states \033[K\r  2 of 20\033[K\r\033[K\r  3 of 20\033[K\r\033[K");
}

TEST(ProgressLine, OffATerminalNothingIsDueOrWritten) {
  Out out;
  ASSERT_TRUE(out.f);
  {
    ProgressLine line(out.f, false, ms(0), ms(0), t0);
    EXPECT_FALSE(line.on());
    EXPECT_FALSE(line.due(t0 + ms(10000)));
    line.show("  1 of 2 cases");
    line.clear();
  }
  EXPECT_EQ(written(out.f), "");
}

} // namespace
