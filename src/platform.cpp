/*
 * Selects at compile time how memory size is queried and how large blocks are obtained, pairing
 * each allocator with its own release, since mmap memory cannot go to free.
 */
#include "platform.h"

#include <cstdlib>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

double physical_memory_bytes()
{
    MEMORYSTATUSEX status;
    // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return 0.0;
    return static_cast<double>(status.ullTotalPhys);
}

void* large_block_alloc(size_t bytes) { return std::calloc(bytes, 1); }
void large_block_free(void* p, size_t) { std::free(p); }

#elif defined(__unix__) || defined(__APPLE__)

#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

double physical_memory_bytes()
{
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 0.0;
    // Multiplied as doubles: with a 32-bit long, 1048576 pages of 4096 bytes (2^32) would
    // overflow.
    return static_cast<double>(pages) * static_cast<double>(page);
#else
    return 0.0;
#endif
}

#if defined(__linux__)

void* large_block_alloc(size_t bytes)
{
    if (bytes == 0) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null.
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);  // a request only: refused, the block still works
#endif
    return p;
}

void large_block_free(void* p, size_t bytes)
{
    // Null, as an empty large_block holds, is skipped; munmap needs the mapped length.
    if (p) munmap(p, bytes);
}

#else

void* large_block_alloc(size_t bytes) { return std::calloc(bytes, 1); }
void large_block_free(void* p, size_t) { std::free(p); }

#endif

#else

double physical_memory_bytes() { return 0.0; }
void* large_block_alloc(size_t bytes) { return std::calloc(bytes, 1); }
void large_block_free(void* p, size_t) { std::free(p); }

#endif
