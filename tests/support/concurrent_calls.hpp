#pragma once
// Many callers asking for an access token at the same moment, the way the
// proxy's and the pages' requests do: what each got, as a set, so a test can
// say they all shared one token (and so one refresh).

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace kavex::test {

// `call()` gives a new awaitable of a Result holding a secret; every call must succeed.
template <class Executor, class Call>
std::set<std::string> tokens_of_concurrent_callers(const Executor& executor, Call call, int callers = 20) {
    using Awaitable = decltype(call());
    using Outcome = typename Awaitable::value_type;
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < callers; ++i)
        calls.push_back(boost::asio::co_spawn(executor, call(), boost::asio::use_future));
    std::set<std::string> tokens;
    for (auto& c : calls) {
        auto r = c.get();
        if (!r) {
            ADD_FAILURE() << r.error().display();
            continue;
        }
        tokens.insert(r->str());
    }
    return tokens;
}

}  // namespace kavex::test
