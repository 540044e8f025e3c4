#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What the scanner keeps of one burst of kernel log text. A burst that never pauses can run for
// hours, so instead of the whole text it keeps only what can still change the result: for each
// marker, either the tail that may hold the start of it, or, once found, the (up to) four bytes
// that follow its first occurrence.
class BurstBuffer {
public:
    static constexpr std::string_view VendorMarker = "idVendor=";
    static constexpr std::string_view ProductMarker = "idProduct=";
    static constexpr std::size_t ValueLength = 4;

    void Clear();
    void Append(std::string_view text);

    // The bytes after the first occurrence of the marker so far (at most four), or nothing while
    // the marker has not been seen in this burst.
    std::optional<std::string_view> VendorValue() const { return vendor.Value(); }
    std::optional<std::string_view> ProductValue() const { return product.Value(); }

    // Bytes held, for showing that the buffer stays bounded.
    std::size_t Size() const { return vendor.Size() + product.Size(); }

private:
    class FirstMarker {
    public:
        explicit FirstMarker(std::string_view text) : marker(text) {}
        void Clear();
        void Append(std::string_view text);
        std::optional<std::string_view> Value() const;
        std::size_t Size() const { return kept.size(); }

    private:
        std::string_view marker;
        bool found = false;
        // Before the marker is found: the last bytes that could begin it. After: the value bytes.
        std::string kept;
    };

    FirstMarker vendor{VendorMarker};
    FirstMarker product{ProductMarker};
};
