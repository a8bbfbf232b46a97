// The rows of morvel-host sweep (host/commands/sweep_rows.cpp): what names their
// library, and the rows a resume reads back.  (The case study's core has
// its own suite, tests/reactor/test_study.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "host/system/sha256.hpp"
#include "host/commands/sweep_rows.hpp"

namespace {

namespace fs = std::filesystem;
namespace study = morvel::reactor::study;
using morvel::host::RowsFile;

// What names a library beside a sweep's rows: FIPS 180-4's examples, and
// a text fed in uneven pieces across the 64-byte blocks and the padding's
// edge (55 and 56 bytes).
TEST(Sweep, Sha256IsFips180) {
  const auto sha = [](std::string_view text, std::size_t piece) {
    morvel::host::Sha256 h;
    for (std::size_t at = 0; at < text.size(); at += piece)
      h.add(text.substr(at, piece));
    return h.hex();
  };
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  for (std::size_t piece : {1, 7, 64, 1000}) {
    EXPECT_EQ(sha("", piece), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc", piece),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha(two_blocks, piece),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha(million, piece),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha(std::string(55, 'x'), piece),
              "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072");
    EXPECT_EQ(sha(std::string(56, 'x'), piece),
              "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e");
  }
}

// Two cases of one varied field, reported at one time, and the rows a
// run of them writes.
struct Resume {
  study::Design design;
  std::vector<double> at{1.0};
  fs::path dir, file;

  Resume() {
    study::Vary v;
    study::Refusal r;
    EXPECT_TRUE(study::parse_vary("inlet.T=800,900", v, r)) << r.why;
    EXPECT_TRUE(study::grid({v}, design, r)) << r.why;
    dir = fs::temp_directory_path() /
          ("morvel_rows_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "sweep.csv";
  }
  ~Resume() { fs::remove_all(dir); }

  std::string header() const { return morvel::host::header_line(design, at); }
  // Case i's row, ok with its best time found, or failed (no best time).
  std::string row(std::size_t i, bool failed = false) const {
    study::Outcome o;
    o.index = i;
    if (failed) {
      o.status = study::Status::failed;
      o.reason = "the step fell to 1e-20 h";
    } else {
      o.result.best.outcome = morvel::reactor::BestTime::Outcome::found;
      o.result.best.t = 0.17;
    }
    return morvel::host::row_line(design, at, o);
  }
  // The file made of text, read back as a resume reads it: "" where it
  // is taken, the refusal otherwise; done the cases held.
  std::string read(const std::string &text, std::size_t *done = nullptr,
                   std::string *after_adding = nullptr) {
    std::ofstream(file, std::ios::binary) << text;
    RowsFile rows;
    std::string error;
    EXPECT_EQ(rows.take(file, error), RowsFile::Taken::opened) << error;
    RowsFile::Held held;
    if (!rows.read(design, at, study::every_case(design.count), held, error))
      return error.substr(error.find(' ') + 1); // after the file's name
    if (done)
      *done = held.done.size();
    if (after_adding) {
      EXPECT_TRUE(rows.add(row(1))) << rows.error();
      EXPECT_TRUE(rows.finish()) << rows.error();
      std::ifstream in(file, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      *after_adding = all.str();
    }
    return "";
  }
};

// Each row of a resume's file is one of the sweep's cases with its values,
// its status and its best time's words; a row that is none is named.
TEST(SweepRows, AResumeTakesEachOfTheSweepsRowsAndNamesAnyOther) {
  Resume r;
  const std::string h = r.header() + "\n";
  std::string zero = r.row(0);
  zero.replace(0, 1, "0");
  const struct {
    std::string text;
    std::size_t done; // cases held, where taken
    std::string says; // "" : taken
  } table[] = {
      {h + r.row(0) + "\n" + r.row(1) + "\n", 2, ""},
      // A failed case has a row as an ok one does.
      {h + r.row(0) + "\n" + r.row(1, true) + "\n", 2, ""},
      {h + zero + "\n", 0, "line 2: '0' is not a case of this sweep (1 to 2)"},
      {h + r.row(0) + "\n" + r.row(0) + "\n", 0, "line 3: case 1 is there twice"},
      {h + "1,800,ok" + "\n", 0, "line 2: 3 fields where the header has "},
  };
  for (const auto &row : table) {
    std::size_t done = 0;
    const std::string said = r.read(row.text, &done);
    EXPECT_EQ(said.substr(0, row.says.size()), row.says) << row.text;
    if (row.says.empty()) {
      EXPECT_EQ(said, "");
      EXPECT_EQ(done, row.done) << row.text;
    }
  }
}

// A resume goes on in the line breaks the file has: a file written with
// CRLF gets its further rows with CRLF.
TEST(SweepRows, AResumeKeepsTheFilesLineBreaks) {
  Resume r;
  for (const std::string end : {"\n", "\r\n"}) {
    const std::string held = r.header() + end + r.row(0) + end;
    std::string after;
    ASSERT_EQ(r.read(held, nullptr, &after), "");
    EXPECT_EQ(after, held + r.row(1) + end);
  }
}

#if !defined(_WIN32)
// A write that fails part-way (a file-size limit as a full disk) leaves the
// rows file at its last whole line, and nothing after it is written: a
// shorter row that would fit where the failed one stopped must not land
// after a gap of rows that never made it.
TEST(Sweep, NoRowIsWrittenAfterAFailedOne) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("morvel-rows-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "sweep.csv";
  const auto text = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
  {
    morvel::host::RowsFile rows;
    std::string error;
    ASSERT_EQ(rows.take(path, error), morvel::host::RowsFile::Taken::created) << error;
    ASSERT_TRUE(rows.add("case,inlet.T"));
    struct rlimit limit = was;
    limit.rlim_cur = 13 + 10; // the header and ten bytes more
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool long_row = rows.add("1,800.0000000000000000000001");
    const bool short_row = rows.add("2,850"); // 6 bytes: it would fit
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
    EXPECT_FALSE(long_row);
    EXPECT_FALSE(short_row);
    EXPECT_NE(rows.error().find("File too large; the file is cut back to its last whole row"),
              std::string::npos)
        << rows.error();
    EXPECT_EQ(text(), "case,inlet.T\n");
    EXPECT_FALSE(rows.finish());
  }
  std::signal(SIGXFSZ, xfsz);
  fs::remove_all(dir);
}
#endif

} // namespace
