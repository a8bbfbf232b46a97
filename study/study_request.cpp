// A case study as its user asks for it: the texts of its options read in
// the host's order into a design and the times it reports, every case
// checked.
#include "study/study.hpp"

#include "study/study_parts.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

#include <algorithm>
#include <cmath>

namespace morvel::reactor::study {

namespace {

using text::parse_number;
using text::split;

} // namespace

// On success out holds the distinct times in ascending order and base has been given them too, so
// base must arrive with at least one time of its own. A refusal can leave out part filled, and one
// from check_case comes after base has changed.
bool reported_times(std::string_view at, bool given, Case &base, std::vector<double> &out,
                    Refusal &refusal) {
  out.clear();
  if (!given) {
    out.push_back(base.times.back());
    return true;
  }
  std::size_t index = 0;
  for (std::string_view part : split(at, ',')) {
    double t;
    if (!parse_number(part, t) || t < 0) {
      std::string why = "'";
      why.append(part).append("' is not a time on stream (a finite number of hours, zero or "
                              "above)");
      refusal = refused(Refusal::Item::at, index, std::string(at), std::move(why));
      return false;
    }
    // Zero and minus zero compare equal, so "0,-0" is refused as given twice.
    if (std::find(out.begin(), out.end(), t) != out.end()) {
      refusal = refused(Refusal::Item::at, index, std::string(at), std::string(part) + " is given twice");
      return false;
    }
    out.push_back(t == 0 ? 0.0 : t); // -0 is the start, named 0h
    ++index;
  }
  std::sort(out.begin(), out.end());
  add_times(base, out);
  std::string error;
  if (!check_case(base, error)) {
    refusal = refused(Refusal::Item::at, 0, std::string(at), "with these times added, " + error);
    return false;
  }
  return true;
}

bool prepare(const Request &r, Case &base, Study &out, Refusal &refusal) {
  using Item = Refusal::Item;
  out = Study{};
  if (r.vary.empty()) {
    refusal = refused(Item::request, 0, "", "give at least one ", Item::vary, " FIELD=VALUES");
    return false;
  }
  std::vector<Vary> vary;
  for (std::size_t j = 0; j < r.vary.size(); ++j) {
    Vary v;
    if (!parse_vary(r.vary[j], v, refusal)) {
      // parse_vary is not told which option it reads, so the position is filled in here.
      refusal.index = j;
      return false;
    }
    for (const Vary &w : vary)
      if (w.field == v.field) {
        refusal = refused(Item::vary, j, v.text, v.field->name() + " is varied twice (",
                          Item::vary, " " + w.text + ")");
        return false;
      }
    out.log_axis.push_back(v.log);
    vary.push_back(std::move(v));
  }
  // A grid draws nothing at random, so a seed without a sample is refused rather than ignored.
  if (r.has_seed && !r.has_sample) {
    refusal = refused(Item::seed, 0, r.seed, "a seed is for ", Item::sample, " lhs:N");
    return false;
  }
  if (r.has_sample) {
    const std::string_view text(r.sample);
    double n = 0;
    // The prefix is tested first, which keeps substr(4) inside the text. N stays a double here:
    // lhs:2.5 fails the floor test and lhs:0 the last one.
    if (!text.starts_with("lhs:") || !parse_number(text.substr(4), n) || n != std::floor(n) ||
        n < 1) {
      refusal = refused(Item::sample, 0, r.sample,
                        "give lhs:N, N points of a Latin hypercube (N >= 1)");
      return false;
    }
    std::uint64_t seed = 1;
    if (r.has_seed) {
      if (!text::read_seed(r.seed, seed)) {
        refusal = refused(Item::seed, 0, r.seed, text::seed_range);
        return false;
      }
    }
    out.sampled = true;
    // The limit is checked on the double, since converting one too large for size_t, such as 1e30,
    // is undefined.
    if (n > static_cast<double>(max_sample_points)) {
      refusal = refused(Item::sample, 0, r.sample,
                        "the number of points must be from 1 to " +
                            std::to_string(max_sample_points));
      return false;
    }
    if (!latin_hypercube(vary, static_cast<std::size_t>(n), seed, out.design, refusal))
      return false;
  } else if (!grid(vary, out.design, refusal)) {
    return false;
  }
  // The times go into base before check_design, so the design is checked with the times it will
  // report.
  if (!reported_times(r.at, r.has_at, base, out.at, refusal))
    return false;
  return check_design(base, out.design, refusal);
}

} // namespace morvel::reactor::study
