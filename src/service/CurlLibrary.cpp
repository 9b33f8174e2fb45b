/*
 * Gives libcurl allocation hooks that zero each block before it goes back to the heap, and
 * installs them once per process through InitCurlLibrary. Allocation itself is left plain.
 */
#include "CurlLibrary.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Zeroes the whole usable size, which can exceed the size asked for, so no tail of the block keeps
// old bytes.
void wipingFree(void* block)
{
    if (block)
        explicit_bzero(block, malloc_usable_size(block));
    std::free(block);
}

// Always a new block, so that the old one is zeroed even where the heap could grow it in place.
void* wipingRealloc(void* block, size_t size)
{
    if (!block)
        return std::malloc(size);
    if (size == 0) {
        wipingFree(block);
        return nullptr;
    }
    void* moved = std::malloc(size);
    if (!moved)
        return nullptr;
    // Copies at most the old block's usable size: shrinking keeps the prefix, and growing leaves
    // the rest uninitialised, as realloc would.
    std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    wipingFree(block);
    return moved;
}

void* plainMalloc(size_t size)
{
    return std::malloc(size);
}

void* plainCalloc(size_t count, size_t size)
{
    return std::calloc(count, size);
}

char* plainStrdup(const char* text)
{
    return ::strdup(text);
}

} // namespace

void InitCurlLibrary()
{
    // call_once makes repeated calls from any thread harmless; only the first one sets libcurl up.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, plainMalloc, wipingFree, wipingRealloc, plainStrdup, plainCalloc);
    });
}
