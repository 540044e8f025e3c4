/*
 * Feeds the same text to two independent searches, each keeping only what follows the first
 * occurrence of its marker, however the text is split between calls.
 */
#include "BurstBuffer.hpp"

#include <algorithm>

void BurstBuffer::Clear()
{
    vendor.Clear();
    product.Clear();
}

void BurstBuffer::Append(std::string_view text)
{
    vendor.Append(text);
    product.Append(text);
}

void BurstBuffer::FirstMarker::Clear()
{
    found = false;
    kept.clear();
}

void BurstBuffer::FirstMarker::Append(std::string_view text)
{
    if (found) {
        // Tops the value up to ValueLength; once it is full, this adds nothing.
        kept.append(text.substr(0, ValueLength - std::min(kept.size(), ValueLength)));
        return;
    }
    // Joined to the earlier tail, so a marker split across calls is found.
    kept.append(text);
    const auto at = kept.find(marker);
    if (at != std::string::npos) {
        found = true;
        kept = kept.substr(at + marker.size(), ValueLength);
    } else if (kept.size() >= marker.size()) {
        // A marker that is not there yet can only start within its length less one from the end.
        kept.erase(0, kept.size() - (marker.size() - 1));
    }
}

std::optional<std::string_view> BurstBuffer::FirstMarker::Value() const
{
    if (!found) return std::nullopt;
    return std::string_view(kept);
}
