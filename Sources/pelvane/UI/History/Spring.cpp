#include "UI/History/Spring.h"

#include <cmath>
#include <numbers>

namespace pelvane {

Spring Spring::fromResponse(double response, double dampingFraction) {
    const double omega = 2 * std::numbers::pi / response;
    return {1, omega * omega, 4 * std::numbers::pi * dampingFraction / response};
}

double Spring::value(double t) const {
    if (t <= 0) return 0;
    const double omega0 = std::sqrt(stiffness / mass);
    const double zeta = damping / (2 * std::sqrt(stiffness * mass));
    if (zeta < 1) {
        const double omegaD = omega0 * std::sqrt(1 - zeta * zeta);
        return 1 - std::exp(-zeta * omega0 * t) *
                       (std::cos(omegaD * t) + zeta * omega0 / omegaD * std::sin(omegaD * t));
    }
    if (zeta == 1) return 1 - std::exp(-omega0 * t) * (1 + omega0 * t);
    const double root = omega0 * std::sqrt(zeta * zeta - 1);
    const double r1 = -zeta * omega0 + root, r2 = -zeta * omega0 - root;
    return 1 - (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r2 - r1);
}

double Spring::settlingDuration() const {
    // The last moment the motion is a thousandth or more away from rest, found on a millisecond grid: the
    // closed forms of the three damping regimes have no common bound tight enough.
    constexpr double step = 0.001, limit = 10;
    double last = 0;
    for (double t = step; t < limit; t += step)
        if (std::fabs(1 - value(t)) >= 0.001) last = t;
    return last + step;
}

}  // namespace pelvane
