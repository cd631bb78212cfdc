// The seven transforms of the rotation (a quarter turn count, with or without a
// mirror) and what each does to one stitch, spelled out case by case: the
// expected side of the transform tests.
#pragma once

#include "embroidery/embroidery.hpp"

namespace quiltarium::testing {

struct Transform {
    int turns;
    bool mirror;
};
inline constexpr Transform ALL_TRANSFORMS[] = {{1, false}, {2, false}, {3, false}, {0, true},
                                               {1, true},  {2, true},  {3, true}};

inline embroidery::Stitch mapped(const embroidery::Stitch& s, Transform t) {
    const double x = s.x, y = s.y;
    if (!t.mirror) {
        if (t.turns == 1) return {-y, x, s.command};
        if (t.turns == 2) return {-x, -y, s.command};
        return {y, -x, s.command};
    }
    if (t.turns == 0) return {-x, y, s.command};
    if (t.turns == 1) return {y, x, s.command};
    if (t.turns == 2) return {x, -y, s.command};
    return {-y, -x, s.command};
}

}  // namespace quiltarium::testing
