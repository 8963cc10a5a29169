// The last step of the determinant, on its own so that code built for other instruction sets
// (the kernel's vector file) can call it without including anything with inline definitions.
#pragma once

namespace tarnwick::pow {

// exp of the 30 logarithms of the pivot magnitudes, summed in two lanes in the fixed order that
// is part of the work value, times sign.
double SumLogsExp(const double* logs, double sign);

}  // namespace tarnwick::pow
