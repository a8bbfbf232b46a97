// What `morvel-host call` knows of each export: the quantity behind every
// KIN entry and the outputs behind every KOUT entry, with the units this
// host works in (the library itself converts nothing).  The names come
// from the export list.
#pragma once

#include <array>
#include <string_view>

#include "loader/exports.hpp"

namespace morvel::host {

// Host units: T in K, P in atm, rates in kmol/(kg cat h), coke in kmol C
// per kg catalyst, heats in kJ/mol, molar mass in kg/kmol.
enum class Input { T, P, y, c };

struct Output {
  std::string_view name; // element i prints as name(i) when count != 1
  int count;             // elements; 0 means NOUT(1) = m
  std::string_view unit;
};

struct RoutineInfo {
  loader::Routine routine;
  std::string_view summary;
  int n_inputs;
  std::array<Input, 5> inputs; // quantity at KIN(1..n_inputs)
  int n_outputs;
  std::array<Output, 3> outputs; // quantity at KOUT(1..n_outputs)

  std::string_view name() const { return loader::export_names[routine]; }
};

inline constexpr std::string_view rate_unit = "kmol/(kg cat h)";

// In the order of the export list.
inline constexpr std::array<RoutineInfo, 7> routine_info{{
    {loader::avmolw, "mixture molar mass of y(1..n)", 1, {Input::y}, 1,
     {{{"M", 1, "kg/kmol"}}}},
    {loader::gctht, "heats of the three reactions", 2, {Input::T, Input::P}, 1,
     {{{"dH", 3, "kJ/mol"}}}},
    {loader::gctsl, "kinetics: sources, rates and coke formation at T, P, y, c", 4,
     {Input::T, Input::P, Input::y, Input::c}, 3,
     {{{"S", 4, rate_unit}, {"r", 3, rate_unit}, {"rc", 1, rate_unit}}}},
    {loader::genthm, "mixture enthalpy relative to 273.15 K at T", 3,
     {Input::T, Input::P, Input::y}, 1, {{{"H", 1, "kJ/mol"}}}},
    {loader::ghcapmcv, "mixture heat capacity at T", 3, {Input::T, Input::P, Input::y}, 1,
     {{{"C", 1, "kJ/(mol K)"}}}},
    {loader::gisopp, "m zeros", 5, {Input::T, Input::P, Input::y, Input::c, Input::c}, 1,
     {{{"zero", 0, "-"}}}},
    {loader::gvisc, "mixture viscosity at T", 3, {Input::T, Input::P, Input::y}, 1,
     {{{"V", 1, "Pa s"}}}},
}};

constexpr bool info_in_export_order() {
  for (std::size_t i = 0; i < routine_info.size(); ++i)
    if (routine_info[i].routine != static_cast<loader::Routine>(i))
      return false;
  return routine_info.size() == loader::export_names.size();
}
static_assert(info_in_export_order());

inline const RoutineInfo *find_routine(std::string_view name) {
  for (const RoutineInfo &r : routine_info)
    if (r.name() == name)
      return &r;
  return nullptr;
}

} // namespace morvel::host
