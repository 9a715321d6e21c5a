// The one seam between the Poisson terms and the fast Fourier transform
// that runs them: FFTW 3 when the package was configured with it (one plan
// per length, made once per process and shared by every thread), else the
// package's own radix-2 kernel.  Nothing outside fft.cpp asks which.
#ifndef PELLANDOR_FFT_H
#define PELLANDOR_FFT_H

#include <cstdint>

struct fft_plan;

// The plan of the forward transform of length Q (a power of two, 2 <= Q <=
// 2^20), made on first use (under a lock: FFTW's planner is not
// thread-safe) and kept for the life of the process; null when it cannot be
// made.  `many`: the caller will run it very many times, worth a slower
// planner that finds a faster plan at any length (FFTW measures its
// candidates; without it only the lengths where that pays at once).  May
// throw std::bad_alloc.
const fft_plan* fft_plan_of(int64_t Q, bool many = false);

// Doubles of a work buffer for fft_execute, and its alignment in bytes: the
// buffer must start on such a boundary.
inline constexpr int64_t fft_buffer_doubles(int64_t Q) { return 2 * Q; }
inline constexpr int64_t fft_alignment = 64;

// X[s] = sum_t x[t] exp(-2 pi i s t / Q) for s = 0..Q-1.  `x` holds the Q
// inputs as interleaved (re, im) pairs in natural order, in an aligned
// buffer of fft_buffer_doubles(Q) doubles, and is overwritten; the outputs
// go to re[0..Q-1] and im[0..Q-1].  Safe to call from many threads at once
// with different buffers.
void fft_execute(const fft_plan* plan, double* x, double* re, double* im);

// The same transform with the outputs left in x, interleaved in natural
// order.  `work`: fft_buffer_doubles(Q) doubles the own kernel works in
// (FFTW transforms in place and leaves it alone); not aligned, not x.
void fft_execute_interleaved(const fft_plan* plan, double* x, double* work);

// "fftw" or "own": which implementation this build uses.
const char* fft_backend();

#endif
