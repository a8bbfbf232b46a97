// The sensitivities (sensitivity.cpp): the request's reader and its
// refusals, and the derivatives of the default case against the same
// derivatives at tolerances a tenth.
#include <atomic>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "reactor/refine.hpp"
#include "study/sensitivity.hpp"
#include "study/settings.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::exports;
using Item = study::Refusal::Item;

Case with_cycle() {
  Case c;
  c.regeneration = 0.3;
  return c;
}

// Each refusal of the reader: the item at fault, its text and why.
TEST(Sensitivity, RequestsRefusedNameTheItemAndWhy) {
  struct Row {
    const char *what;
    sensitivity::Texts texts;
    bool cycle;
    Item item;
    const char *text, *why;
  };
  const Row rows[] = {
      {"an unknown figure", {"yield,nope", "inlet.T", {}, {}}, true, Item::figure, "nope",
       "'nope' is not a figure of the row"},
      {"a cycle's figure without a cycle", {"t_best_h", "inlet.T", {}, {}}, false, Item::figure,
       "t_best_h", "t_best_h is a figure of a regeneration cycle, and the case has none"},
      {"the cycle's production over the run without one",
       {"production_kmol_per_h", "inlet.T", {}, {}}, false, Item::figure,
       "production_kmol_per_h", "a figure of a regeneration cycle"},
      {"a cycle's figure at a time", {"yield@1h,t_end_h", "bed.mass", "0.1,1", {}}, false,
       Item::figure, "t_end_h", "a figure of a regeneration cycle"},
      {"an unknown field", {"yield", "inlet.T,inlet.X", {}, {}}, true, Item::field,
       "inlet.T,inlet.X", "'inlet.X' is not a numeric case field"},
      {"a field twice", {"yield", "inlet.T,bed.mass,inlet.T", {}, {}}, true, Item::field,
       "inlet.T,bed.mass,inlet.T", "inlet.T is named twice"},
      {"a whole field", {"yield", "solver.cells", {}, {}}, true, Item::field, "solver.cells",
       "takes whole numbers only"},
      {"a step of 0.5", {"yield", "inlet.T", {}, "0.5"}, true, Item::step, "0.5",
       "give a share of the value above 0 and below 0.5"},
      {"a step that is no number", {"yield", "inlet.T", {}, "abc"}, true, Item::step, "abc",
       "give a share of the value"},
      {"a step too small to resolve", {"yield", "inlet.T", {}, "1e-16"}, true, Item::step,
       "1e-16", "too small to resolve inlet.T = 900"},
      {"a step that moves nothing", {"yield", "bed.mass,inlet.T", {}, "1e-300"}, true,
       Item::step, "1e-300", "too small to resolve bed.mass = 2"},
      {"a reported time below zero", {"yield", "inlet.T", "-1", {}}, true, Item::at, "", ""},
  };
  for (const Row &r : rows) {
    sensitivity::Request out;
    study::Refusal refusal;
    EXPECT_FALSE(sensitivity::read_request(r.texts, r.cycle ? with_cycle() : Case{}, out,
                                           refusal))
        << r.what;
    EXPECT_EQ(refusal.item, r.item) << r.what;
    if (r.item == Item::at)
      continue;
    EXPECT_EQ(refusal.text, r.text) << r.what;
    EXPECT_NE(refusal.why.find(r.why), std::string::npos) << r.what << ": " << refusal.why;
  }
  // The figures of a cycle are read where the case has one, the figures
  // named as asked, the step as given.
  sensitivity::Request out;
  study::Refusal refusal;
  ASSERT_TRUE(sensitivity::read_request({"t_best_h,yield@1h", "inlet.T,bed.mass", "0.5,1", "2e-3"},
                                        with_cycle(), out, refusal))
      << refusal.why;
  EXPECT_EQ(out.figure_names, (std::vector<std::string>{"t_best_h", "yield@1h"}));
  EXPECT_EQ(study::figure_names(out.at)[out.figures[1]], "yield@1h");
  EXPECT_EQ(out.fields.size(), 2u);
  EXPECT_EQ(out.step, 2e-3);
  EXPECT_EQ(out.at, (std::vector<double>{0.5, 1}));
}

// A field's range on either side of it, and the smallest step that
// resolves a field: a step of it is taken, one a little below refused.
TEST(Sensitivity, FieldsAtTheirEndsAndTheStepsThatResolveThem) {
  struct Row {
    const char *what;
    const char *field;
    double value;
    const char *why; // "" where the field can be differentiated
  };
  const Row rows[] = {
      {"at its lowest", "inlet.T", 273.15, "a step of 0.27315 below it leaves the field's range"},
      {"at its highest", "inlet.T", 1500, "a step of 1.5 above it leaves the field's range"},
      {"a step from its lowest", "inlet.T", 273.5, ""},
      {"zero", "feed.butadiene", 0, "the step is a share of the value, and the value is zero"},
  };
  for (const Row &r : rows) {
    std::string error;
    const Field *f = field_named(r.field, error);
    ASSERT_TRUE(f) << error;
    Case c;
    f->set(c, r.value);
    const std::string why = sensitivity::field_refusal(*f, c, 1e-3);
    if (*r.why == 0)
      EXPECT_EQ(why, "") << r.what;
    else
      EXPECT_NE(why.find(r.why), std::string::npos) << r.what << ": " << why;
  }
  std::string error;
  const Field *mass = field_named("bed.mass", error), *t = field_named("inlet.T", error);
  const Case c;
  const std::string why = sensitivity::step_refusal({mass, t}, c, 1e-15);
  const std::string lead = "the smallest step that resolves every field is ";
  ASSERT_NE(why.find(lead), std::string::npos) << why;
  const double least = std::stod(why.substr(why.find(lead) + lead.size()));
  EXPECT_EQ(sensitivity::step_refusal({mass, t}, c, least), "");
  EXPECT_NE(sensitivity::step_refusal({mass, t}, c, least * 0.95), "");
  // Both fields' half steps move them by at least min_ulps of their ulps.
  for (const Field *f : {mass, t}) {
    const double x = f->get(c), ulp = std::nextafter(x, 2 * x) - x;
    EXPECT_GE((x + least * x / 2) - x, sensitivity::min_ulps * ulp) << f->name();
  }
}

// The derivatives of the default case with a cycle: every one covers the
// same derivative at tolerances a tenth within its error; the normalised
// one's error is a size however the figure's sign; and the runs are the
// base case and four a field, at both tolerances.
TEST(Sensitivity, ErrorsCoverTheTolerancesAndSignsOfTheNormalised) {
  sensitivity::Request r;
  study::Refusal refusal;
  ASSERT_TRUE(sensitivity::read_request({"yield@0h,yield@1h,t_best_h,coke_peak@1h",
                                         "inlet.T,bed.mass", "0,1", {}},
                                        with_cycle(), r, refusal))
      << refusal.why;
  r.threads = 4;
  const std::atomic<bool> stop{false};
  sensitivity::Answer a, tight;
  std::string error;
  ASSERT_TRUE(sensitivity::compute(r, exports(), stop, a, error)) << error;
  EXPECT_EQ(a.runs, 2 * (1 + 4 * r.fields.size()));
  EXPECT_EQ(a.failed, 0u);
  sensitivity::Request fine = r;
  fine.base = tightened_case(r.base);
  ASSERT_TRUE(sensitivity::compute(fine, exports(), stop, tight, error)) << error;
  for (std::size_t i = 0; i < r.figures.size(); ++i)
    for (std::size_t j = 0; j < r.fields.size(); ++j) {
      const sensitivity::Derivative &d = a.d[i][j], &t = tight.d[i][j];
      const std::string what = r.figure_names[i] + " by " + r.fields[j]->name();
      ASSERT_FALSE(d.kink) << what;
      EXPECT_LE(std::fabs(d.value - t.value), d.error) << what;
      EXPECT_GT(d.normalised_error, 0) << what;
      EXPECT_DOUBLE_EQ(d.normalised, d.value * a.x[j] / a.figures[i]) << what;
      EXPECT_DOUBLE_EQ(d.normalised_error, d.error * std::fabs(a.x[j] / a.figures[i])) << what;
    }
  // The yield at the start is below zero (the feed's butadiene reacts
  // back), so the normalised error has its absolute value to take.
  EXPECT_LT(a.figures[0], 0);
}

} // namespace
