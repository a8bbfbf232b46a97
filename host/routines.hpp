// What the host knows of each export: the quantity behind every KIN entry
// and the outputs behind every KOUT entry, with the units this host works
// in (the library itself converts nothing).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvel::host {

// Host units: T in K, P in atm, rates in kmol/(kg cat h), coke in kmol C
// per kg catalyst, heats in kJ/mol, molar mass in kg/kmol.
enum class Input { T, P, y, c };

struct Output {
  std::string_view name; // element i prints as name(i) when count != 1
  int count;             // elements; 0 means NOUT(1) = m
  std::string_view unit;
};

struct Routine {
  std::string_view name;
  std::string_view summary;
  int n_inputs;
  std::array<Input, 5> inputs; // quantity at KIN(1..n_inputs)
  int n_outputs;
  std::array<Output, 3> outputs; // quantity at KOUT(1..n_outputs)
};

inline constexpr std::string_view rate_unit = "kmol/(kg cat h)";

inline constexpr std::array<Routine, 7> routines{{
    {"MORVEL_PUAVMOLW", "mixture molar mass of y(1..n)", 1,
     {Input::y}, 1, {{{"M", 1, "kg/kmol"}}}},
    {"MORVEL_PUGCTHT", "heats of the three reactions", 2,
     {Input::T, Input::P}, 1, {{{"dH", 3, "kJ/mol"}}}},
    {"MORVEL_PUGCTSL", "kinetics: sources, rates and coke formation at T, P, y, c", 4,
     {Input::T, Input::P, Input::y, Input::c}, 3,
     {{{"S", 4, rate_unit}, {"r", 3, rate_unit}, {"rc", 1, rate_unit}}}},
    {"MORVEL_PUGENTHM", "mixture enthalpy relative to 273.15 K at T", 3,
     {Input::T, Input::P, Input::y}, 1, {{{"H", 1, "kJ/mol"}}}},
    {"MORVEL_PUGHCAPMCV", "mixture heat capacity at T", 3,
     {Input::T, Input::P, Input::y}, 1, {{{"C", 1, "kJ/(mol K)"}}}},
    {"MORVEL_PUGISOPP", "m zeros", 5,
     {Input::T, Input::P, Input::y, Input::c, Input::c}, 1,
     {{{"zero", 0, "-"}}}},
    {"MORVEL_PUGVISC", "mixture viscosity at T", 3,
     {Input::T, Input::P, Input::y}, 1, {{{"V", 1, "Pa s"}}}},
}};

inline const Routine *find_routine(std::string_view name) {
  for (const Routine &r : routines)
    if (r.name == name)
      return &r;
  return nullptr;
}

} // namespace morvel::host
