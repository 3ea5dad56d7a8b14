/*
 * Has glibc return free heap memory to the system; elsewhere does nothing.
 */
#include "server/host/freed_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quelto::server {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quelto::server
