/*
 * Prints sensitivities as an aligned table, one line for each pair of figure and field, with the
 * kinks explained beneath. The cells are all made as text first, because a column's width is known
 * only once its widest cell is; a second pass pads and prints them. The header is the first entry
 * of the same list, so it counts towards the widths too.
 */
#include "host/commands/derivatives_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/format.hpp"

namespace morvel::host {

namespace sens = reactor::sensitivity;

namespace {

// NaN stands for no estimate and leaves the cell blank.
std::string error_text(double err) { return std::isnan(err) ? "" : format::general(err, 2); }

} // namespace

// a.d is indexed by figure, then field, in the order of the two lists, so it must hold an entry
// for each pair; the field pointers are dereferenced unchecked.
void print_sensitivities(const std::vector<std::string> &figures,
                         const std::vector<const reactor::Field *> &fields, const sens::Answer &a) {
  struct Line {
    // The seven columns are also fixed in the header row, the width array and the loops over c; a
    // new column changes them all.
    std::string cells[7];
  };
  std::vector<Line> lines;
  lines.push_back({{"figure", "field", "per", "d figure/d field", "+-", "d ln/d ln", "+-"}});
  for (std::size_t i = 0; i < figures.size(); ++i)
    for (std::size_t j = 0; j < fields.size(); ++j) {
      const sens::Derivative &d = a.d[i][j];
      const std::string u(fields[j]->bare_unit());
      // A kink has no single derivative, so the word takes the value's place and the other three
      // cells stay empty. A field without a unit shows "1" in either kind of row.
      if (d.kink) {
        lines.push_back({{figures[i], fields[j]->name(), u.empty() ? "1" : u, "kink", "", "", ""}});
        continue;
      }
      lines.push_back({{figures[i], fields[j]->name(), u.empty() ? "1" : u,
                        format::to_its_digits(d.value, d.error), error_text(d.error),
                        format::to_its_digits(d.normalised, d.normalised_error),
                        error_text(d.normalised_error)}});
    }
  std::size_t w[7] = {};
  for (const Line &l : lines)
    for (int c = 0; c < 7; ++c)
      w[c] = std::max(w[c], l.cells[c].size());
  for (const Line &l : lines) {
    std::string row;
    for (int c = 0; c < 7; ++c) {
      const bool left = c < 3;
      const std::string &s = l.cells[c];
      // w[c] is the largest size in the column, so the subtraction cannot wrap below zero. In a
      // column 8 wide, "0.25" gets four spaces, before it from the fourth column on and after it
      // in the first three.
      const std::string pad(w[c] - s.size(), ' ');
      row += (c ? "  " : "") + (left ? s + pad : pad + s);
    }
    // Empty last cells, as in a kink's row, are all padding and would leave trailing blanks.
    while (!row.empty() && row.back() == ' ')
      row.pop_back();
    std::printf("%s\n", row.c_str());
  }
  // A separate pass, so that these long sentences follow the table and do not break its columns.
  for (std::size_t i = 0; i < figures.size(); ++i)
    for (std::size_t j = 0; j < fields.size(); ++j)
      if (a.d[i][j].kink)
        std::printf("kink: %s is not differentiable by %s here: its slope is %s on the left and "
                    "%s on the right (one-sided, at tolerances a tenth)\n",
                    figures[i].c_str(), fields[j]->name().c_str(),
                    format::general(a.d[i][j].left, 6).c_str(),
                    format::general(a.d[i][j].right, 6).c_str());
}

} // namespace morvel::host
