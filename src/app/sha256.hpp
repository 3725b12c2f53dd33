// SHA-256 (FIPS 180-4), for checking downloaded release files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// A digest of bytes fed piece by piece.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    std::array<std::uint8_t, 32> digest() const;  // of everything fed so far
    std::string hex() const;                      // the same in lower-case hex

private:
    std::array<std::uint32_t, 8> h_;
    std::array<unsigned char, 64> block_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace tarnwick
