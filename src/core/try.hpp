#pragma once
// Propagation of failures held in std::expected values, in the manner of `?`:
// the failure returns to the caller, the success value is the expression's value.
// The failure converts implicitly where the caller's error type allows it.

#include <expected>
#include <utility>

#define TRY(expr)                                                              \
    ({                                                                         \
        auto _kavex_try_result = (expr);                                       \
        if (!_kavex_try_result) [[unlikely]]                                   \
            return ::std::unexpected(std::move(_kavex_try_result).error());    \
        std::move(_kavex_try_result).value();                                  \
    })

// The same for coroutines.
#define CO_TRY(expr)                                                           \
    ({                                                                         \
        auto _kavex_try_result = (expr);                                       \
        if (!_kavex_try_result) [[unlikely]]                                   \
            co_return ::std::unexpected(std::move(_kavex_try_result).error()); \
        std::move(_kavex_try_result).value();                                  \
    })
