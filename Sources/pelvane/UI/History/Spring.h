#pragma once

namespace pelvane {

// A damped spring released from rest at 0 towards 1, in closed form: drives the panel's slide-in and the
// chip pill alike.
struct Spring {
    double mass = 1;
    double stiffness = 100;
    double damping = 10;

    // The response/damping-fraction form: stiffness (2π/response)², damping 4π·fraction/response.
    static Spring fromResponse(double response, double dampingFraction);

    // The position at `t` seconds; 1 once settled.
    double value(double t) const;
    // Seconds until the motion stays within a thousandth of the target.
    double settlingDuration() const;
};

}  // namespace pelvane
