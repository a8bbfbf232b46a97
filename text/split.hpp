// A text cut at each separator, and texts joined by one: a list as one
// line of text and back.  "a,,b" is "a", "" and "b"; an empty text is one
// empty part; joining the parts again gives the text back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::text {

// The parts view the text, which must outlive them.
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

// The text of each item (the item itself, or what text makes of it: a
// string, a view or a C string), sep between two, none around them.  An
// empty part is kept as a part: "a", "" and "b" join to "a,,b".
template <class Items, class Text = std::identity>
std::string joined(Items &&items, std::string_view sep, Text text = {}) {
  std::string s;
  bool first = true;
  for (auto &&item : items) {
    if (!first)
      s += sep;
    first = false;
    s += std::invoke(text, item);
  }
  return s;
}

} // namespace morvel::text
