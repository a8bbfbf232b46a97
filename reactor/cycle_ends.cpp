/*
 * Finds where a catalyst cycle ends: at a fixed time on stream, at the best time, or where the
 * coke reaches a limit, whichever comes first. A table makes one watcher for each end the case
 * allows. During the integration seek shows the watchers accepted steps and read_to fetches the
 * states at fixed times; first then compares what they hold, so it needs the best time settled
 * beforehand. The end it returns points at a state kept by a watcher or by the integration, which
 * must outlive it.
 */
#include "reactor/cycle_ends.hpp"

#include <array>

#include "reactor/bed_temperatures.hpp"
#include "reactor/cycle_watch.hpp"
#include "reactor/step.hpp"

namespace morvel::reactor {

namespace {

// At the case's fixed time on stream, where it sets one.
class OnStream : public EndWatcher {
public:
  explicit OnStream(double t) : t_(t) {}
  std::optional<double> fixed_time() const override { return t_; }
  void at_fixed_time(CokeState x) override { x_ = std::move(x); }
  std::optional<EndPoint> reached(const Result &, const CokeInTime &) const override {
    if (!x_)
      return std::nullopt;
    return EndPoint{t_, &*x_};
  }

private:
  double t_; // h
  std::optional<CokeState> x_;
};

// At the best time on stream, the highest peak of the average production
// over a cycle that the integration found (best_time, reactor.cpp), where
// the case sets no fixed time instead.
class BestTimeEnd : public EndWatcher {
public:
  std::optional<EndPoint> reached(const Result &out, const CokeInTime &in_time) const override {
    if (out.best.outcome != BestTime::Outcome::found)
      return std::nullopt;
    // The times are compared exactly, so out.best.t must be a peak's own time bit for bit; one
    // recomputed by another route would match nothing and give no end.
    for (const Peak &peak : in_time.peaks())
      if (peak.t == out.best.t)
        return EndPoint{peak.t, &peak.x};
    return std::nullopt;
  }
};

// Where the coke's peak along the bed (coke_peak) first reaches the case's
// limit: located on the continuous extension of the step that holds it,
// which takes no pass of the gas.
class CokeLimit : public EndWatcher {
public:
  CokeLimit(double limit, std::size_t cells) : limit_(limit), n_(cells) {}

  void seek(const CokeStep &step, const LogTime &clock) override {
    // The first crossing stands, and later steps cost nothing.
    if (reached_)
      return;
    // Positive below the limit.
    auto below = [&](const CokeState &x) {
      return limit_ - coke_peak(x.data(), n_, x[n_ + inlet_coke]);
    };
    const double g1 = below(step.x1);
    // A step is judged by its end alone; a peak exactly at the limit counts as reached.
    if (g1 > 0)
      return;
    const double g0 = below(step.x0);
    CokeState xs(step.x1.size());
    double s = step.W0;
    // Without a start below the limit there is no sign change to bracket, and the step's start is
    // the answer. The tolerance is relative and in s: 5e-10 for a step ending at s = 5.
    if (g0 > 0)
      s = first_zero(
          [&](double si) {
            step.state_at(si, xs);
            return below(xs);
          },
          step.W0, step.W1, g0, g1, event_resolution * step.W1);
    // The search leaves xs at its last trial time, which need not be the zero, so the state is
    // read again.
    step.state_at(s, xs);
    t_ = clock.t_of(s);
    reached_ = std::move(xs);
  }

  std::optional<EndPoint> reached(const Result &, const CokeInTime &) const override {
    if (!reached_)
      return std::nullopt;
    return EndPoint{t_, &*reached_};
  }

private:
  double limit_; // kmol C/kg cat
  std::size_t n_;
  double t_ = 0; // h
  std::optional<CokeState> reached_;
};

std::string none(const Case &) { return ""; }

// The order matters: first keeps the earlier entry when two ends fall at the same time. A null
// watcher means the case has no such end.
const std::array<EndKind, 3> table{{
    {CycleEnd::Reason::on_stream, 3,
     [](const Case &c) -> std::unique_ptr<EndWatcher> {
       return c.on_stream ? std::make_unique<OnStream>(*c.on_stream) : nullptr;
     },
     [](const Case &) -> std::string { return "its fixed time on stream"; }, none},
    {CycleEnd::Reason::best_time, 1,
     [](const Case &c) -> std::unique_ptr<EndWatcher> {
       return c.on_stream ? nullptr : std::make_unique<BestTimeEnd>();
     },
     [](const Case &) -> std::string { return "its best time on stream"; },
     [](const Case &) -> std::string { return "no best time on stream"; }},
    {CycleEnd::Reason::coke_limit, 2,
     [](const Case &c) -> std::unique_ptr<EndWatcher> {
       return c.coke_limit ? std::make_unique<CokeLimit>(*c.coke_limit,
                                                         static_cast<std::size_t>(c.cells))
                           : nullptr;
     },
     [](const Case &c) { return "the coke's peak reaching " + coke_limit_words(c); },
     [](const Case &c) {
       return c.coke_limit ? "the coke's peak stays below " + coke_limit_words(c)
                           : std::string();
     }},
}};

} // namespace

std::span<const EndKind> cycle_ends() { return table; }

const EndKind *end_kind(CycleEnd::Reason why) {
  for (const EndKind &k : table)
    if (k.why == why)
      return &k;
  return nullptr;
}

EndWatchers::EndWatchers(const Case &c) {
  if (!has_cycle(c) || empty_bed(c))
    return;
  for (const EndKind &k : table)
    if (std::unique_ptr<EndWatcher> w = k.watch(c))
      watched_.push_back({&k, std::move(w)});
}

void EndWatchers::seek(const CokeStep &step, const LogTime &clock) {
  for (Watched &w : watched_)
    w.watcher->seek(step, clock);
}

// Call this before advancing to t, since the integration cannot go back. With output times 5 and
// 10 and a fixed time of 7, the call for 5 does nothing and the call for 10 stops at 7 on the way.
void EndWatchers::read_to(double t, CokeInTime &in_time) {
  for (;;) {
    Watched *next = nullptr;
    for (Watched &w : watched_) {
      const std::optional<double> at = w.watcher->fixed_time();
      if (at && !w.read && *at <= t && (!next || *at < *next->watcher->fixed_time()))
        next = &w;
    }
    if (!next)
      return;
    CokeState x(in_time.state_size());
    in_time.advance(*next->watcher->fixed_time(), x);
    next->watcher->at_fixed_time(std::move(x));
    next->read = true;
  }
}

EndWatchers::First EndWatchers::first(const Result &out, const CokeInTime &in_time) const {
  First first;
  for (const Watched &w : watched_) {
    const std::optional<EndPoint> at = w.watcher->reached(out, in_time);
    // Until an end is found first.at holds no time to compare with, hence the test of the reason.
    if (at && (first.why == CycleEnd::Reason::none || at->t < first.at.t))
      first = {w.kind->why, *at};
  }
  return first;
}

std::string cycle_end_words(const Case &c, const CycleEnd &e) {
  if (const EndKind *k = end_kind(e.by))
    return k->words(c);
  return has_cycle(c) ? "nowhere within the run" : "";
}

std::string unreached_words(const Case &c) {
  std::vector<std::string> said;
  for (const EndKind &k : table)
    if (std::string w = k.unreached(c); !w.empty())
      said.push_back(std::move(w));
  // A single reason is left unsaid; only two or more are joined into a text.
  if (said.size() < 2)
    return "";
  std::string text;
  for (std::size_t i = 0; i < said.size(); ++i)
    text += (i == 0 ? "" : i + 1 == said.size() ? ", and " : ", ") + said[i];
  return text;
}

} // namespace morvel::reactor
