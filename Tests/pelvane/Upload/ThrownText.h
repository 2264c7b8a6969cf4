#pragma once

#include "Models/Error.h"

#include <QString>

namespace pelvane::test {

// The user-facing text of whatever the call throws.
template <typename F>
QString thrownText(F&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.localizedDescription();
    }
    return "(nothing thrown)";
}

}  // namespace pelvane::test
