// Gives the system back the memory that the allocator holds free. glibc keeps
// what a burst of connections freed in the arena of each thread that served
// them, so without this the resident size follows the most connections ever
// open at once rather than what the service holds now.
#pragma once

namespace quelto::server {

// Cheap enough to run every few seconds; does nothing where the C library
// has no such call.
void ReturnFreedMemory();

}  // namespace quelto::server
