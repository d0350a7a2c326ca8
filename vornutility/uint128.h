#pragma once
// A 128-bit unsigned number for address arithmetic. The 32-bit Windows build has no __int128.
#include <cstdint>
#include <string>

namespace vorn {

struct Uint128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;

    friend constexpr auto operator<=>(const Uint128&, const Uint128&) = default;

    static constexpr Uint128 Max() { return {~std::uint64_t{0}, ~std::uint64_t{0}}; }

    // Wrapping arithmetic, as on any unsigned type.
    friend constexpr Uint128 operator+(Uint128 a, Uint128 b) {
        Uint128 r{a.hi + b.hi, a.lo + b.lo};
        if (r.lo < a.lo) ++r.hi;
        return r;
    }
    friend constexpr Uint128 operator-(Uint128 a, Uint128 b) {
        Uint128 r{a.hi - b.hi, a.lo - b.lo};
        if (a.lo < b.lo) --r.hi;
        return r;
    }

    std::string ToString() const;
};

}  // namespace vorn
