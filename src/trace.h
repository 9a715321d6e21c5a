// Trace output of the core: formatted here, printed by whoever the binding
// supplies (R's console).  Only ever used on the calling thread.
#ifndef PELLANDOR_TRACE_H
#define PELLANDOR_TRACE_H

struct trace_printer {
    void (*fn)(void* ctx, const char* text) = nullptr;
    void* ctx = nullptr;
};

// printf-style formatting into a buffer handed to the printer; does nothing
// when `p` or its function is null.
void trace_printf(const trace_printer* p, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#endif
