/*
 * Checks how doubles and floats become JSON text: the layout, that the text reads back to the same
 * bits, and that it uses the fewest digits. Fixed tables pin the layout, while the digits are held
 * against printf tried count by count, std::to_chars and strtof. shortest_decimal is tested beside
 * the text functions, because its digits and exponent can be compared without any layout. The
 * random generators have fixed seeds, so a failing value comes back on the next run.
 */
#include "plimo/base/float_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  // The change to scientific form lies between 1e15, written out in full with a closing .0, and
  // 1e16; at the small end it lies between 1e-5 and 1e-6. Positive exponents carry a plus sign.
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
  // Floats change form at other places than doubles: 1e12 and 0.000001 are still plain, 1e13 and
  // 1e-7 are not. The digits are the float's own, so 0.8f gives 0.8 and not 0.800000011920929.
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
  // JSON has no spelling for NaN or an infinity, so both become null and the sign of an infinity
  // is lost.
  EXPECT_EQ(f64_to_json(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(f64_to_json(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f32_to_json(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(f32_to_json(std::numeric_limits<float>::quiet_NaN()), "null");
}

// The fewest significant digits that read back to the same value, found by trying each count.
template <class F>
int fewest_digits(F v) {
  // Seventeen digits identify any double, so a finite value returns inside the loop. The precision
  // is n - 1 because %e prints one digit before the point: n = 3 prints 1.25e+00.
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
    // Random bits reach every exponent, subnormals included; patterns that are NaN or infinite are
    // passed over.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string s = f64_to_json(d);
    double back = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << s;
    // Bits are compared because -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << s;
    if (i % 20 == 0) {
      // At most, not equal: printf offers just the nearest decimal of each length, and next to a
      // power of two a shorter one farther off can still read back.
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

// The digits and exponent of std::to_chars's shortest scientific form, the standard's own
// answer (the shortest digits; of several, the nearest to the value).
template <class F>
ShortestDecimal library_shortest(F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string text(buf, res.ptr);
  ShortestDecimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  // For -12.5 the library writes -1.25e+01, which gives the digits 125, a count of 3, exponent 1
  // and the negative flag.
  for (; text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits[d.count++] = text[i];
  }
  d.exponent = std::stoi(text.substr(i + 1));
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// An ASSERT in here ends this helper but not the calling test, so one run can report several bad
// values.
template <class F>
void expect_library_digits(F v) {
  const ShortestDecimal want = library_shortest(v);
  const ShortestDecimal got = shortest_decimal(v);
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", static_cast<double>(v));
  ASSERT_EQ(std::string(got.digits, static_cast<std::size_t>(got.count)),
            std::string(want.digits, static_cast<std::size_t>(want.count)))
      << text;
  ASSERT_EQ(got.exponent, want.exponent) << text;
  ASSERT_EQ(got.negative, want.negative) << text;
}

// Whole numbers and binary fractions with few decimal digits have a short way of their own;
// around its limits (2^53 and 2^24, 15 and 7 digits) and far from them it agrees with the library.
TEST(FloatText, ShortExactValuesHaveTheLibrarysDigits) {
  std::mt19937_64 rng(2024);
  for (double sign : {1.0, -1.0}) {
    for (int i = 0; i <= 20000; ++i) expect_library_digits(sign * i);
    for (int k = 0; k <= 64; ++k) {
      // For small k the offsets reach zero and change the sign; for large k the sum rounds to the
      // power itself or a neighbour.
      const double two = std::ldexp(1.0, k);
      for (double d = -3; d <= 3; ++d) expect_library_digits(sign * (two + d));
      // The remainder keeps the power at 10^22 or less, the largest power of ten a double holds
      // exactly.
      expect_library_digits(sign * std::pow(10.0, k % 23));
    }
    // m / 2^k for odd m of every size, k up to 60: short and long decimal expansions.
    for (int k = 1; k <= 60; ++k) {
      for (int bits = 1; bits <= 53; ++bits) {
        for (int n = 0; n < 8; ++n) {
          // Gives an odd number exactly that many bits long: with bits = 3 the shift leaves 0 to
          // 7, and setting the lowest and highest bit makes it 5 or 7.
          std::uint64_t m = (rng() >> (64 - bits)) | 1 | (std::uint64_t{1} << (bits - 1));
          expect_library_digits(sign * std::ldexp(static_cast<double>(m), -k));
          // Keeps the top 24 bits, as many as a float holds, so the cast below is exact.
          const auto f = static_cast<std::uint32_t>(m >> (bits > 24 ? bits - 24 : 0)) | 1;
          expect_library_digits(static_cast<float>(sign) * std::ldexp(static_cast<float>(f), -k));
        }
      }
      // The largest and smallest m with m x 5^k just under and over 10^15 (10^7 for floats).
      const double p5 = std::pow(5.0, k);
      for (double limit : {1e15, 1e7}) {
        const double edge = std::floor(limit / p5);
        // From k = 22 on, 5^k is above 10^15 and the edge is 0, hence the start at 1.
        for (double m = std::max(1.0, edge - 4); m <= edge + 4 && m < 9007199254740992.0; ++m) {
          expect_library_digits(sign * std::ldexp(m, -k));
          if (m < 16777216.0) expect_library_digits(static_cast<float>(sign * std::ldexp(m, -k)));
        }
      }
    }
    for (int i = 0; i <= 20000; ++i) expect_library_digits(static_cast<float>(sign * i));
    // Crosses 2^24 = 16777216, above which odd whole numbers do not fit a float: 16777217 is
    // rounded to 16777216 by the cast.
    for (int i = 16777200; i <= 16777300; ++i) expect_library_digits(static_cast<float>(sign * i));
  }
  expect_library_digits(0.0);
  expect_library_digits(-0.0);
  expect_library_digits(0.0f);
  expect_library_digits(-0.0f);
  expect_library_digits(std::numeric_limits<double>::denorm_min());
  expect_library_digits(std::numeric_limits<float>::denorm_min());
  for (int i = 0; i < 200000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) expect_library_digits(d);
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) expect_library_digits(f);
  }
}

TEST(FloatText, WholeNumbersAlwaysCarryAFraction) {
  // Without a point or an exponent the text would read back as a JSON integer instead of a float.
  for (double d : {1.0, 7.0, 1e10, 123456789.0, 4503599627370496.0}) {
    std::string s = f64_to_json(d);
    EXPECT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
  }
}

// A widened 32-bit float reads as the number of its shortest text; anything else stays as it is.
// The oracle is the C library: the fewest %g digits that strtof reads back as the float.
TEST(FloatText, AWidenedFloatReadsAsItsShortestText) {
  EXPECT_EQ(f64_to_json(widened_f32_shortest(static_cast<double>(0.8f))), "0.8");
  EXPECT_EQ(f64_to_json(widened_f32_shortest(static_cast<double>(1.1f))), "1.1");
  EXPECT_EQ(f64_to_json(widened_f32_shortest(static_cast<double>(3.4028235e38f))), "3.4028235e+38");
  EXPECT_EQ(f64_to_json(widened_f32_shortest(-0.0)), "-0.0");
  // Not a float's value: as it is.
  for (double d : {0.8, 0.1 + 0.2, 1e300, -3.5e38, 16777217.0, std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(widened_f32_shortest(d)), std::bit_cast<std::uint64_t>(d)) << d;
  }
  EXPECT_TRUE(std::isnan(widened_f32_shortest(std::nan(""))));
  // The step puts the same 16 bits in both halves, which gives 65536 patterns. The counter has 64
  // bits because a 32-bit one would wrap and never pass the limit.
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 0x10001) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!std::isfinite(f)) continue;
    char text[64] = "";
    // Nine digits identify any float, so the loop leaves its text at the first count that reads
    // back.
    for (int digits = 1; digits <= 9; ++digits) {
      std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
      if (std::bit_cast<std::uint32_t>(std::strtof(text, nullptr)) == bits) break;
    }
    const double shown = widened_f32_shortest(static_cast<double>(f));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(shown)), bits) << text;
    ASSERT_EQ(shown, std::strtod(text, nullptr)) << text << " " << f64_to_json(shown);
  }
}

}  // namespace
