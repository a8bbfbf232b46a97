// A text cut at each separator: "a,,b" is "a", "" and "b"; an empty text is
// one empty part.  The parts view the text, which must outlive them.
#pragma once

#include <string_view>
#include <vector>

namespace morvel::text {

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == s.npos ? s.npos : at - from));
    if (at == s.npos)
      return parts;
    from = at + 1;
  }
}

} // namespace morvel::text
