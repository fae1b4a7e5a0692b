#pragma once
// Random rotations for the solver's tests, uniform over all rotations.
#include <cmath>
#include <random>

#include "solver_math.hpp"

namespace plimo::native_solver::test {

inline void random_rotation(std::mt19937_64& rng, double m[9]) {
  std::normal_distribution<double> g;
  double q[4];
  double n = 0;
  for (double& x : q) {
    x = g(rng);
    n += x * x;
  }
  for (double& x : q) x /= std::sqrt(n);
  quat_to_mat3(m, q);
}

}  // namespace plimo::native_solver::test
