// What the core asks of the operating system beyond standard C++: the one
// place that knows which system it runs on.
#ifndef PELLANDOR_PLATFORM_H
#define PELLANDOR_PLATFORM_H

#include <cstddef>
#include <new>

// Bytes of installed physical memory, or 0 when the system does not say.
double physical_memory_bytes();

// A zero-filled block for a table of many megabytes (null when out of
// memory), released by large_block_free with the same size.  On Linux it is
// mapped on its own and asked to be backed by 2 MiB pages: writing a table
// of 2.4 GB for the first time and unmapping it then cost a fraction of
// what 4 KiB pages do (their faults were most of the time of building the
// log-factorial table at n = 3e8, and their release a good part of the
// time a run takes to return after Ctrl-C).  Elsewhere calloc and free.
void* large_block_alloc(size_t bytes);
void large_block_free(void* p, size_t bytes);

// Owns one large block; throws std::bad_alloc when it cannot be had.
class large_block {
public:
    explicit large_block(size_t bytes) : bytes_(bytes)
    {
        if (bytes_ == 0) return;
        p_ = large_block_alloc(bytes_);
        if (!p_) throw std::bad_alloc();
    }
    ~large_block() { large_block_free(p_, bytes_); }
    large_block(const large_block&) = delete;
    large_block& operator=(const large_block&) = delete;
    void* get() const { return p_; }

private:
    void* p_ = nullptr;
    size_t bytes_ = 0;
};

#endif
