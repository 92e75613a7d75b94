#pragma once
// `CO_TRY(co_await f())` trips g++ 12 (a co_await inside a statement
// expression); this names the awaited result instead and returns its failure.
#define KAVEX_AWAIT_TRY(var, expr)           \
    auto var = co_await(expr);               \
    if (!var) [[unlikely]]                   \
    co_return ::std::unexpected(std::move(var).error())
