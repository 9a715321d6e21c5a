// Helpers for the core tests: a log-factorial table from lgamma (independent
// of the package's own Kahan summation) and a problem builder.
#ifndef PELLANDOR_TEST_SUPPORT_H
#define PELLANDOR_TEST_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scores.h"
#include "trace.h"

inline const double* test_lgac(int64_t need)
{
    static std::vector<double> table;
    if (static_cast<int64_t>(table.size()) <= need) {
        table.resize(static_cast<size_t>(need + 1000));
        for (size_t m = 0; m < table.size(); ++m) table[m] = std::lgamma(static_cast<double>(m) + 1.0);
    }
    return table.data();
}

// A problem with its score table built, holding its own copies of x and p.
struct test_problem {
    std::vector<int64_t> x;
    std::vector<double> p;
    problem pb;

    test_problem(std::vector<int64_t> counts, std::vector<double> probs, double lambda)
        : x(std::move(counts)), p(std::move(probs))
    {
        int64_t n = 0;
        for (int64_t c : x) n += c;
        pb.n = n;
        pb.k = static_cast<int64_t>(x.size());
        pb.x = x.data();
        pb.prob = p.data();
        pb.lgac = test_lgac(n + pb.k + 1100);
        build_scores(pb, lambda);
    }
    test_problem(const test_problem&) = delete;
    test_problem& operator=(const test_problem&) = delete;
};

// Calls f(table) for every count table of total n over k categories, in
// lexicographic order.
inline void for_each_table(int64_t n, int64_t k, const std::function<void(const std::vector<int64_t>&)>& f)
{
    std::vector<int64_t> y(static_cast<size_t>(k), 0);
    std::function<void(int64_t, int64_t)> rec = [&](int64_t i, int64_t left) {
        if (i == k - 1) {
            y[static_cast<size_t>(i)] = left;
            f(y);
            return;
        }
        for (int64_t c = 0; c <= left; ++c) {
            y[static_cast<size_t>(i)] = c;
            rec(i + 1, left - c);
        }
    };
    if (k > 0) rec(0, n);
}

// Collects trace output into a string.
struct string_printer {
    std::string text;
    trace_printer printer;
    string_printer()
    {
        printer.fn = [](void* ctx, const char* s) { static_cast<std::string*>(ctx)->append(s); };
        printer.ctx = &text;
    }
    string_printer(const string_printer&) = delete;
    string_printer& operator=(const string_printer&) = delete;
};

#endif
