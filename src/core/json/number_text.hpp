#pragma once
// Text forms of floating-point numbers, from the shortest digits that read back.

#include <cstddef>
#include <string>

namespace kavex::json {

// The writers' form: plain with at least one fraction digit for magnitudes in
// [1e-5, 1e16), otherwise mantissa "e" exponent (1e16, 1.5e-7). Finite values only.
void append_float(std::string& out, double v);
// The same form written to out, which must hold kMaxFloatText chars; returns the length.
inline constexpr std::size_t kMaxFloatText = 32;
std::size_t write_float(char* out, double v);

}  // namespace kavex::json
