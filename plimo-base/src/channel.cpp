/*
 * Unbiased yes-or-no choices from a generator that each thread seeds once.
 */
#include "plimo/base/channel.hpp"

#include <random>

namespace plimo::base::detail {

bool fair_coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return ((rng() >> 15) & 1u) != 0;
}

}  // namespace plimo::base::detail
