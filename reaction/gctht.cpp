/*
 * Copies the constant reaction heats out; the caller's dH must hold three doubles.
 */
#include "reaction/constants.hpp"
#include "reaction/reaction.hpp"

namespace morvel {

void GCTHT_CALC(double *dH) noexcept {
  for (int j = 0; j < 3; ++j)
    dH[j] = reaction::dH[j];
}

} // namespace morvel
