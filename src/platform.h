// What the core asks of the operating system beyond standard C++: the one
// place that knows which system it runs on.
#ifndef PELLANDOR_PLATFORM_H
#define PELLANDOR_PLATFORM_H

// Bytes of installed physical memory, or 0 when the system does not say.
double physical_memory_bytes();

#endif
