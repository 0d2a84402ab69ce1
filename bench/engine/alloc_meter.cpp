// A malloc meter loaded with LD_PRELOAD into both sides of the image
// benchmark (our binary and Pillow's Python): it counts the heap bytes in
// use and their peak, so that "peak memory per conversion" means the same
// thing for both. Resident-size peaks (VmHWM) are not used: not every
// kernel updates them when a large block is unmapped, and Python keeps
// memory in its arenas, which a resident-size figure cannot tell apart.
//
// Read it with dlsym/ctypes: pelivo_meter_reset() starts a measurement at
// the current use, pelivo_meter_peak() returns the bytes added at the peak.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long long> g_in_use{0};
std::atomic<long long> g_peak{0};
std::atomic<long long> g_base{0};

void note(void* p) {
    if (!p)
        return;
    long long now = g_in_use.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                    static_cast<long long>(malloc_usable_size(p));
    for (long long seen = g_peak.load(); now > seen && !g_peak.compare_exchange_weak(seen, now);) {
    }
}

void forget(void* p) {
    if (p)
        g_in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void pelivo_meter_reset() {
    g_base = g_in_use.load();
    g_peak = g_base.load();
}

__attribute__((visibility("default"))) long long pelivo_meter_peak() {
    return g_peak.load() - g_base.load();
}

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    note(p);
    return p;
}

__attribute__((visibility("default"))) void free(void* p) {
    forget(p);
    __libc_free(p);
}

__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    note(p);
    return p;
}

__attribute__((visibility("default"))) void* realloc(void* old, std::size_t size) {
    forget(old);
    void* p = __libc_realloc(old, size);
    note(p ? p : (size ? old : nullptr));  // a failed realloc keeps the old block
    return p;
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    note(p);
    return p;
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment,
                                                           std::size_t size) {
    return memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment,
                                                          std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return 12;  // ENOMEM
    note(p);
    *out = p;
    return 0;
}

}  // extern "C"
