#include "plimo/base/float_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace plimo::base {

namespace {

// std::to_chars in scientific form without a precision gives the shortest round-trip digits:
// "-d.ddde+XX". Split that into digits and exponent.
template <class F>
ShortestDecimal shortest_of(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  ShortestDecimal d;
  const char* p = buf;
  if (p < res.ptr && *p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9' && d.count < static_cast<int>(sizeof d.digits)) d.digits[d.count++] = *p;
  }
  if (p < res.ptr && *p == 'e') {
    ++p;
    bool neg = false;
    if (p < res.ptr && (*p == '+' || *p == '-')) neg = *p++ == '-';
    int e = 0;
    for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
    d.exponent = neg ? -e : e;
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  if (d.count == 0) d.digits[d.count++] = '0';
  return d;
}

// Most numbers in our files are whole or short binary fractions (0.5, 1.25, 240.0), which take
// the slow path of the general digit search. A value that is exactly c x 10^p with few enough
// digits is its own shortest form: every other decimal with fewer digits is another multiple
// of 10^p, and the bounds below keep 10^p above half the value's spacing, so none of them reads
// back to it (for whole values, the spacing is at most 1 below 2^53, resp. 2^24).
template <class F>
struct ExactLimits;
template <>
struct ExactLimits<double> {
  using Bits = std::uint64_t;
  static constexpr int kMantissa = 52;
  static constexpr int kBias = 1075;  // exponent bias plus the mantissa width
  static constexpr int kExponentMask = 0x7ff;
  static constexpr std::uint64_t kExactBelow = 1'000'000'000'000'000;  // c < 10^15
};
template <>
struct ExactLimits<float> {
  using Bits = std::uint32_t;
  static constexpr int kMantissa = 23;
  static constexpr int kBias = 150;
  static constexpr int kExponentMask = 0xff;
  static constexpr std::uint64_t kExactBelow = 10'000'000;  // c < 10^7
};

constexpr std::array<std::uint64_t, 28> kPowersOf5 = [] {
  std::array<std::uint64_t, 28> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
  return p;
}();

template <class F>
bool exact_short(F v, ShortestDecimal& d) {
  using L = ExactLimits<F>;
  const auto bits = std::bit_cast<typename L::Bits>(v);
  const int biased = static_cast<int>(bits >> L::kMantissa) & L::kExponentMask;
  const std::uint64_t fraction = bits & ((typename L::Bits{1} << L::kMantissa) - 1);
  d.negative = (bits >> (sizeof(bits) * 8 - 1)) != 0;
  if (biased == 0) {
    if (fraction != 0) return false;  // subnormal
    d.digits[0] = '0';
    d.count = 1;
    d.exponent = 0;
    return true;
  }
  if (biased == L::kExponentMask) return false;

  // v = m x 2^e with m odd.
  std::uint64_t m = fraction | (std::uint64_t{1} << L::kMantissa);
  int e = biased - L::kBias;
  const int zeros = std::countr_zero(m);
  m >>= zeros;
  e += zeros;

  std::uint64_t c = 0;
  int p = 0;
  if (e >= 0) {
    if (std::bit_width(m) + e > L::kMantissa + 1) return false;  // not below 2^53 (2^24)
    c = m << e;
    while (c % 10 == 0) {
      c /= 10;
      ++p;
    }
  } else {
    // m / 2^k = m x 5^k / 10^k
    const int k = -e;
    if (k >= static_cast<int>(kPowersOf5.size())) return false;
    const std::uint64_t p5 = kPowersOf5[static_cast<std::size_t>(k)];
    if (m > (L::kExactBelow - 1) / p5) return false;
    c = m * p5;
    p = e;
  }
  const auto res = std::to_chars(d.digits, d.digits + sizeof d.digits, c);
  d.count = static_cast<int>(res.ptr - d.digits);
  d.exponent = d.count - 1 + p;
  return true;
}

template <class F>
ShortestDecimal shortest(F v) {
  ShortestDecimal d;
  if (exact_short(v, d)) return d;
  return shortest_of(v);
}

}  // namespace

ShortestDecimal shortest_decimal(double v) { return shortest(v); }
ShortestDecimal shortest_decimal(float v) { return shortest(v); }

void append_decimal(std::string& out, const ShortestDecimal& d, int min_plain, int max_plain) {
  const int n = d.count;
  const int e = d.exponent;
  if (d.negative) out.push_back('-');
  if (e >= min_plain && e <= max_plain) {
    if (e >= n - 1) {
      out.append(d.digits, n);
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      out.append(".0");
    } else if (e >= 0) {
      out.append(d.digits, e + 1);
      out.push_back('.');
      out.append(d.digits + e + 1, n - e - 1);
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(d.digits, n);
    }
    return;
  }
  out.push_back(d.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, std::abs(e));
  out.append(buf, res.ptr);
}

void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  append_decimal(out, shortest_decimal(v), -5, 15);
}

void append_json_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  append_decimal(out, shortest_decimal(v), -6, 12);
}

std::string f64_to_json(double v) {
  std::string s;
  append_json_f64(s, v);
  return s;
}

std::string f32_to_json(float v) {
  std::string s;
  append_json_f32(s, v);
  return s;
}

double widened_f32_shortest(double v) {
  // Beyond the 32-bit range the narrowing itself would be undefined.
  if (!std::isfinite(v) || std::abs(v) > static_cast<double>(std::numeric_limits<float>::max())) return v;
  const float f = static_cast<float>(v);
  if (static_cast<double>(f) != v) return v;
  char buf[48];
  // Scientific: the plain form would write every digit of a large whole value.
  const auto written = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  double d = 0.0;
  const auto read = std::from_chars(buf, written.ptr, d);
  if (written.ec != std::errc() || read.ec != std::errc() || static_cast<float>(d) != f) return v;
  return d;
}

}  // namespace plimo::base
