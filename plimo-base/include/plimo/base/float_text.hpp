#pragma once
// Floating-point numbers as text: the shortest decimal digits that read back to the same value,
// laid out the way our JSON files and messages write numbers.
#include <string>

namespace plimo::base {

// The shortest decimal form of a finite value: value = d1.d2...dn x 10^exponent.
struct ShortestDecimal {
  char digits[24];  // n significant digits, no trailing zeros ("0" for zero), not terminated
  int count = 0;    // n
  int exponent = 0;
  bool negative = false;  // also for -0.0
};

ShortestDecimal shortest_decimal(double v);
ShortestDecimal shortest_decimal(float v);

// Appends d in plain notation when min_plain <= exponent <= max_plain (whole numbers end in
// ".0"), otherwise as d1[.d2...dn]e<sign><exponent> (1e+16, 1.5e-7).
void append_decimal(std::string& out, const ShortestDecimal& d, int min_plain, int max_plain);

// JSON numbers: plain from 10^-5 to below 10^16 for 64-bit floats and from 10^-6 to below
// 10^13 for 32-bit floats; a value that is not finite is written as null.
void append_json_f64(std::string& out, double v);
void append_json_f32(std::string& out, float v);
std::string f64_to_json(double v);
std::string f32_to_json(float v);

// A 64-bit value that is exactly a 32-bit float (one widened to 64 bits on its way) as the 64-bit
// number of that float's shortest text: 0.800000011920929 (0.8f widened) gives 0.8, which narrows
// back to the same float. Any other value, and one that is not finite, comes back as it is. For
// what a person reads; JSON documents keep the widened value.
double widened_f32_shortest(double v);

}  // namespace plimo::base
