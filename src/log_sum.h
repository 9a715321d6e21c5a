// A running sum of positive terms given by their logs, kept as e^M * s with
// M the largest term so far: sums far outside the double range (p-values of
// 1e-1000) stay exact to double rounding.
#ifndef PELLANDOR_LOG_SUM_H
#define PELLANDOR_LOG_SUM_H

#include <cmath>

struct log_sum {
    double M = -INFINITY;
    double s = 0.0;
    void add(double t)
    {
        if (t == -INFINITY) return;
        if (t > M) {
            s = s * std::exp(M - t) + 1.0;
            M = t;
        } else {
            s += std::exp(t - M);
        }
    }
    double value() const { return s > 0 ? M + std::log(s) : -INFINITY; }
};

#endif
