// A case study's designs: the values of its varied fields (a grid's axes,
// a Latin hypercube's strata, listed points), case i computed from i, the
// slices of the case list and the text and digest that name the cases.
#include "study/study.hpp"

#include "study/settings.hpp"
#include "study/study_parts.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvel::reactor::study {

namespace {

using text::split;

bool number(std::string_view s, double &v) { return text::parse_number(s, v); }

} // namespace

// Needs m below size(). Both ends are returned before any arithmetic, since exp(log(x)) or the sum
// below may miss them by a last bit.
double Vary::value(std::size_t m) const {
  if (listed)
    return values[m];
  if (m == 0)
    return low;
  if (m + 1 == count)
    return high;
  // There are count - 1 steps between count values: 0:10:5 at m = 1 gives share 0.25 and value
  // 2.5, while 1:100:3:log at m = 1 gives share 0.5 and a value of about 10. With both ends dealt
  // with above, the divisor is at least 2 here.
  const double share = static_cast<double>(m) / static_cast<double>(count - 1);
  if (log) {
    const double a = std::log(low), b = std::log(high);
    return std::exp(a + (b - a) * share);
  }
  return low + (high - low) * share;
}

namespace {

// Why x is no value of v's field where the field takes whole numbers.
std::string whole_fault(const Vary &v, double x) {
  if (!v.field->whole || x == std::floor(x))
    return "";
  return v.field->name() + " takes whole numbers, and this gives " + text_of(x) +
         (v.listed ? std::string()
                   : "; choose the ends and the count so that the step is whole, or list the "
                     "values");
}

} // namespace

bool parse_vary(std::string_view text, Vary &out, Refusal &refusal) {
  out = Vary{};
  out.text = std::string(text);
  // The refusal carries index 0 because a single text is read here, without its place among
  // several.
  auto refuse = [&](std::string why) {
    refusal = refused(Refusal::Item::vary, 0, out.text, std::move(why));
    return false;
  };
  // Without '=' the whole text is taken as the name, so an unknown field is reported before
  // missing values are.
  const std::size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  std::string why;
  out.field = field_named(name, why);
  if (!out.field)
    return refuse(std::move(why));
  if (eq == text.npos || eq + 1 == text.size())
    return refuse("give the values as " + std::string(name) + "=A:B:N, " + std::string(name) +
                  "=A:B:N:log or " + std::string(name) + "=v1,v2,...");
  const std::string_view given = text.substr(eq + 1);
  // A lone value such as FIELD=5 has no colon either and becomes a list of one.
  if (given.find(':') == given.npos) {
    out.listed = true;
    for (std::string_view part : split(given, ',')) {
      double v;
      if (!number(part, v))
        return refuse("'" + std::string(part) + "' is not a finite number");
      if (std::string why = whole_fault(out, v); !why.empty())
        return refuse(std::move(why));
      out.values.push_back(v);
    }
    return true;
  }
  const std::vector<std::string_view> parts = split(given, ':');
  if (parts.size() < 3 || parts.size() > 4 || (parts.size() == 4 && parts[3] != "log"))
    return refuse("a range is A:B:N or A:B:N:log");
  // n first serves as scratch in the refusal below, where parts[0] is read again to tell which end
  // was at fault; only afterwards does it hold the count.
  double n;
  if (!number(parts[0], out.low) || !number(parts[1], out.high))
    return refuse("'" + std::string(number(parts[0], n) ? parts[1] : parts[0]) +
                  "' is not a finite number");
  // At least 2 keeps count - 1 in Vary::value above zero, and the upper bound makes the cast to
  // size_t exact. Such a count may still be too large for grid, which has its own lower limit.
  if (!number(parts[2], n) || n != std::floor(n) || n < 2 || n > 1e9)
    return refuse("the count N = '" + std::string(parts[2]) +
                  "' must be a whole number from 2 to 1000000000");
  out.count = static_cast<std::size_t>(n);
  out.log = parts.size() == 4;
  if (out.log && !(out.low > 0 && out.high > 0))
    return refuse("a :log range needs both ends above zero");
  return true;
}

double Design::value(std::size_t i, std::size_t j) const {
  if (listed_)
    return (*listed_)[i * fields.size() + j];
  if (strata_)
    return hypercube_value(strata_->ranges[j], strata_->stratum[j][i], strata_->n,
                           strata_->offset(i, j));
  // The stride is the product of the sizes of the axes after j. With axes of 2, 3 and 4 values,
  // case 17 on axis 1 has stride 4, and 17 / 4 % 3 = 1 picks that axis's value 1.
  std::size_t stride = 1;
  for (std::size_t a = axes_.size(); --a > j;)
    stride *= axes_[a].size();
  return axes_[j].value(i / stride % axes_[j].size());
}

std::vector<double> Design::point(std::size_t i) const {
  std::vector<double> p(fields.size());
  if (strata_ || listed_) {
    for (std::size_t j = 0; j < p.size(); ++j)
      p[j] = value(i, j);
    return p;
  }
  // Takes i apart as a mixed-radix number from the last axis back, one division an axis, where
  // calling value for each field would rebuild its stride. Sizes 2, 3, 4 and i = 17 leave
  // remainders 1, 1, 1, the same positions value finds.
  std::size_t rest = i;
  for (std::size_t j = axes_.size(); j-- > 0;) {
    const std::size_t m = axes_[j].size();
    p[j] = axes_[j].value(rest % m);
    rest /= m;
  }
  return p;
}

Design listed_design(std::vector<const Field *> fields, std::vector<std::string> texts,
                     std::vector<double> values) {
  Design d;
  d.fields = std::move(fields);
  d.texts = std::move(texts);
  // The count must be taken before values is moved from on the next line. No fields gives no cases
  // instead of a division by zero.
  d.count = d.fields.empty() ? 0 : values.size() / d.fields.size();
  d.listed_ = std::make_shared<const std::vector<double>>(std::move(values));
  return d;
}

// out is reset at once, so its former design is lost even on a refusal; a refused grid is left
// with count 0 and no axes.
bool grid(const std::vector<Vary> &vary, Design &out, Refusal &refusal) {
  out = Design{};
  // The product is kept as a double because a few long axes would wrap a 64-bit integer: three of
  // 1e9 make 1e27, which must still compare as too many.
  double total = 1;
  for (const Vary &v : vary) {
    out.fields.push_back(v.field);
    out.texts.push_back(v.text);
    total *= static_cast<double>(v.size());
  }
  if (total > static_cast<double>(max_grid_cases)) {
    refusal = refused(Refusal::Item::vary, 0, "",
                      "the grid has " + text_of(total) + " cases, more than " +
                          std::to_string(max_grid_cases));
    return false;
  }
  // A whole-number field takes only whole values: its values are few (its
  // range is) unless they are refused, which ends the loop early.
  for (std::size_t j = 0; j < vary.size(); ++j) {
    const Vary &v = vary[j];
    if (v.listed || !v.field->whole)
      continue;
    for (std::size_t m = 0; m < v.count; ++m)
      if (std::string why = whole_fault(v, v.value(m)); !why.empty()) {
        refusal = refused(Refusal::Item::vary, j, v.text, std::move(why));
        return false;
      }
  }
  // The empty product is 1, so no varied field needs its own case to give a count of 0. The cast
  // is exact, total being at most max_grid_cases by now.
  out.count = vary.empty() ? 0 : static_cast<std::size_t>(total);
  out.axes_ = vary;
  return true;
}

std::vector<double> unit_hypercube(std::size_t n, std::size_t k, std::uint64_t seed) {
  const Design::Strata s(n, k, seed);
  std::vector<double> u(n * k);
  for (std::size_t j = 0; j < k; ++j) {
    // Each coordinate has its own stream, started at its first mark and drawn once a point in
    // order of i; changing that order would change the design a seed gives.
    Xoshiro rng = s.marks[j].empty() ? Xoshiro(seed) : s.marks[j].front();
    for (std::size_t i = 0; i < n; ++i)
      u[i * k + j] = in_stratum(0, 1, s.stratum[j][i], n, rng.uniform());
  }
  return u;
}

bool latin_hypercube(const std::vector<Vary> &vary, std::size_t n, std::uint64_t seed,
                     Design &out, Refusal &refusal) {
  out = Design{};
  for (std::size_t j = 0; j < vary.size(); ++j) {
    const Vary &v = vary[j];
    if (v.listed) {
      // why stays empty because the sentence begins with the other option's name and goes on with
      // the text in after.
      refusal = refused(Refusal::Item::vary, j, v.text, "", Refusal::Item::sample,
                        " lhs draws over a range A:B:N, not a list (N is not used)");
      return false;
    }
    out.fields.push_back(v.field);
    out.texts.push_back(v.text);
  }
  // Tested before Strata is built, whose memory grows with n.
  if (n == 0 || n > max_sample_points) {
    refusal = refused(Refusal::Item::sample, 0, "lhs:" + std::to_string(n),
                      "the number of points must be from 1 to " +
                          std::to_string(max_sample_points));
    return false;
  }
  auto strata = std::make_shared<Design::Strata>(n, vary.size(), seed);
  // The ranges are filled in while strata is still writable; from out.strata_ on it is const,
  // which lets copies of the design share it.
  strata->ranges = vary;
  out.count = n;
  out.strata_ = std::move(strata);
  return true;
}

Case case_at(const Case &base, const Design &d, std::size_t i) {
  Case c = base;
  const std::vector<double> p = d.point(i);
  for (std::size_t j = 0; j < d.fields.size(); ++j)
    d.fields[j]->set(c, p[j]);
  return c;
}

// c.times must already be sorted for upper_bound to find the place. Times are matched by exact
// equality, and one repeated in at is found on its second turn: {1, 5} with {5, 2, 2} becomes {1,
// 2, 5}.
void add_times(Case &c, std::span<const double> at) {
  for (double t : at)
    if (std::find(c.times.begin(), c.times.end(), t) == c.times.end())
      c.times.insert(std::upper_bound(c.times.begin(), c.times.end(), t), t);
}

// k and n are left untouched on a refusal. As a <= b <= 1e9, both casts are exact.
bool parse_shard(std::string_view text, std::size_t &k, std::size_t &n, Refusal &refusal) {
  const std::size_t slash = text.find('/');
  double a = 0, b = 0;
  if (slash == text.npos || !number(text.substr(0, slash), a) ||
      !number(text.substr(slash + 1), b) || a != std::floor(a) || b != std::floor(b) ||
      a < 1 || b < 1 || a > b || b > 1e9) {
    refusal = refused(Refusal::Item::shard, 0, std::string(text),
                      "give K/N, whole numbers with 1 <= K <= N (the K-th of N slices)");
    return false;
  }
  k = static_cast<std::size_t>(a);
  n = static_cast<std::size_t>(b);
  return true;
}

// k counts from 1 and must not be 0, or first would wrap round. Slice 2 of 4 over 10 cases holds
// 1, 5 and 9; a k above count gives an empty slice.
Slice shard(std::size_t count, std::size_t k, std::size_t n) {
  return Slice{.first = k - 1, .step = n, .limit = count};
}

namespace {

class Fnv {
public:
  void add(std::string_view text) {
    // Bytes are taken as unsigned, since a negative char would be sign-extended and flip the high
    // bits of the hash too.
    for (unsigned char ch : text) {
      h_ ^= ch;
      h_ *= 0x100000001b3u;
    }
  }
  std::string hex() const {
    // Sixteen digits, padded with leading zeros, and the terminator.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
    return buf;
  }

private:
  std::uint64_t h_ = 0xcbf29ce484222325u;
};

} // namespace

std::string digest(std::string_view text) {
  Fnv h;
  h.add(text);
  return h.hex();
}

// These pieces feed the digest, so a change to their order, number format or separators renames
// existing studies. The field names are not among them; a caller that needs them told apart puts
// them in the head.
void design_text(const Design &d, const std::function<void(std::string_view)> &piece) {
  const std::size_t k = d.fields.size();
  if (d.listed_) {
    for (double v : *d.listed_)
      piece(text_of(v) + "\n");
  } else if (d.strata_) {
    HypercubeWalk walk(*d.strata_);
    for (std::size_t i = 0; i < d.count; ++i)
      for (std::size_t j = 0; j < k; ++j)
        piece(text_of(walk.value(i, j)) + "\n");
  } else {
    for (std::size_t j = 0; j < k; ++j) {
      // The size marks where an axis begins, so that the same run of values cut into different
      // axes gives a different text.
      piece("axis " + std::to_string(d.axes_[j].size()) + "\n");
      for (std::size_t m = 0; m < d.axes_[j].size(); ++m)
        piece(text_of(d.axes_[j].value(m)) + "\n");
    }
  }
}

std::string digest(std::string_view head, const Design &d) {
  Fnv h;
  h.add(head);
  // Hashing piece by piece gives the digest of the joined text without holding it in memory, which
  // matters for a hypercube of many points.
  design_text(d, [&h](std::string_view text) { h.add(text); });
  return h.hex();
}

} // namespace morvel::reactor::study
