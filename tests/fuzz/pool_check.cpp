// Shows that AddressSanitizer sees the block buffers of the caches, which come from the
// buffer pool and not from the C heap: "overflow" writes one byte past a pooled 4 KiB
// buffer, "use-after-free" reads one that was given back. Under the sanitizer each must
// end the process with its report; a run that is not stopped says "not seen" and exits 0,
// which the callers (tools/fuzz.sh, CTest in the sanitizer build) count as a failure.
#include <cstdio>
#include <cstring>

#include "platform/virtualmemory.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s overflow|use-after-free\n", argv[0]);
        return 2;
    }
    platform::CBufferPool& pool = platform::CBufferPool::Process();
    auto* buffer = static_cast<volatile unsigned char*>(pool.Alloc(4096));
    if (buffer == nullptr) return 2;
    if (std::strcmp(argv[1], "overflow") == 0) {
        buffer[4096] = 1;
    } else if (std::strcmp(argv[1], "use-after-free") == 0) {
        buffer[0] = 7;
        (void)pool.Free(const_cast<unsigned char*>(buffer));
        // A buffer that came next must not be the one just freed.
        auto* next = static_cast<volatile unsigned char*>(pool.Alloc(4096));
        if (next == buffer) std::printf("reused at once\n");
        std::printf("%d\n", buffer[0]);
    } else {
        return 2;
    }
    std::printf("not seen\n");
    return 0;
}
