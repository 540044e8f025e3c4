/*
 * Begin arms the drop; Count ends it after enough silence, or at the deadline even while bytes
 * still arrive.
 */
#include "OldLogDrop.hpp"

void OldLogDrop::Begin(std::uint64_t now)
{
    active = true;
    lastBytesAt = now;
    endsBy = now + limit;
}

void OldLogDrop::Count(std::size_t bytes, std::uint64_t now)
{
    if (!active) return;
    if (bytes > 0) lastBytesAt = now;
    if (now - lastBytesAt >= quiet || now >= endsBy) active = false;
}
