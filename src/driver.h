// The run flow of one call: builds the problem record, chooses a method,
// runs it and fills the result record.
#ifndef PELLANDOR_DRIVER_H
#define PELLANDOR_DRIVER_H

#include <cstddef>
#include <cstdint>

#include "options.h"

struct run_input {
    const int64_t* x = nullptr;     // k counts, already truncated and checked
    const double* prob = nullptr;   // k probabilities
    int64_t k = 0;
    int64_t n = 0;                  // sum of the counts
    const double* lgac = nullptr;   // log m! for m < n + k + 1100; null when the run does
                                    // not need the table (run_needs_log_factorials)
};

// Whether a run reads the log-factorial table: every method but the closed
// forms of two and three categories (method "exhaustive" with closed_forms
// and fast_exhaustive, every probability kept positive and finite), which
// need O(1) log-gamma values instead.  `in.lgac` is not read.
bool run_needs_log_factorials(const run_input& in, const run_options& opt);

enum run_code {
    run_ok = 0,
    run_out_of_memory = 1,
    run_failed = 2
};

// Runs one test.  Never throws: every C++ object it creates is released before
// it returns; on failure the code says why and `message` holds a sentence.
int pellandor_run(const run_input& in, const run_options& opt, run_result& res,
                  char* message, size_t message_len) noexcept;

// Decimal logarithm of the number of count tables, (n+k-1 choose k-1).
double log10_table_count(int64_t n, int64_t k, const double* lgac);

// The result of a run whose time limit passed before its method started
// (while the log-factorial table was built): status 1, no p-value.
void time_limit_before_run(int64_t n, int64_t k, const run_options& opt, run_result& res);

// Bytes a run with these options allocates at its peak for n counts in k
// categories (an upper estimate of the largest tables: the score table, the
// log-factorial table and the method's own arrays, with its threads).  The
// binding and the R function refuse runs that exceed the machine's memory.
// With the counts and probabilities (x, prob: k values each; may be null)
// the estimate follows the run more closely: the closed forms' test of the
// probabilities, the Fourier run's count windows.
double run_memory_bytes(int64_t n, int64_t k, const run_options& opt,
                        const int64_t* x = nullptr, const double* prob = nullptr);

#endif
