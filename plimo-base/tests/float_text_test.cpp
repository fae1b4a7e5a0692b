#include "plimo/base/float_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

using namespace plimo::base;

namespace {

struct F64Case {
  double v;
  const char* text;
};

TEST(FloatText, F64Layout) {
  const F64Case cases[] = {
      {100.0, "100.0"},
      {0.5, "0.5"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.5e300, "2.5e+300"},
      {12.34, "12.34"},
      {0.0125, "0.0125"},
      {250.0, "250.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {static_cast<double>(0.8f), "0.800000011920929"},
      {-1.1920928955078125e-7, "-1.1920928955078125e-7"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_to_json(c.v), c.text) << c.text;
}

TEST(FloatText, F32Layout) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.8f, "0.8"},
      {60.0f, "60.0"},
      {240.0f, "240.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.4f, "0.4"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.02f, "0.02"},
      {-2.5f, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_json(c.v), c.text) << c.text;
}

TEST(FloatText, NonFiniteIsNull) {
  EXPECT_EQ(f64_to_json(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(f64_to_json(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f32_to_json(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(f32_to_json(std::numeric_limits<float>::quiet_NaN()), "null");
}

// The fewest significant digits that read back to the same value, found by trying each count.
template <class F>
int fewest_digits(F v) {
  for (int n = 1; n <= 17; ++n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, static_cast<double>(v));
    F back{};
    std::from_chars(buf, buf + std::char_traits<char>::length(buf), back);
    if (back == v) return n;
  }
  return 17;
}

TEST(FloatText, RandomValuesRoundTripWithFewestDigits) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string s = f64_to_json(d);
    double back = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << s;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << s;
    if (i % 20 == 0) {
      EXPECT_LE(shortest_decimal(d).count, fewest_digits(d)) << s;
    }

    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    std::string t = f32_to_json(f);
    float fback = 0;
    res = std::from_chars(t.data(), t.data() + t.size(), fback);
    ASSERT_EQ(res.ec, std::errc()) << t;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fback), std::bit_cast<std::uint32_t>(f)) << t;
    if (i % 20 == 0) {
      EXPECT_LE(shortest_decimal(f).count, fewest_digits(f)) << t;
    }
  }
}

TEST(FloatText, WholeNumbersAlwaysCarryAFraction) {
  for (double d : {1.0, 7.0, 1e10, 123456789.0, 4503599627370496.0}) {
    std::string s = f64_to_json(d);
    EXPECT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
  }
}

}  // namespace
