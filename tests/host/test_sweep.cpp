// The rows of morvel-host sweep.  (The case study's core has its own
// suite, tests/reactor/test_study.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "host/sha256.hpp"

namespace {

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

} // namespace
