#include "plimo/base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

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

}  // namespace

ShortestDecimal shortest_decimal(double v) { return shortest_of(v); }
ShortestDecimal shortest_decimal(float v) { return shortest_of(v); }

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

}  // namespace plimo::base
