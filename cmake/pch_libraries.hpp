#pragma once
// What the precompiled headers add to cmake/pch.hpp: Boost.Asio, whose
// headers nearly every batch parses again, and the standard headers it pulls
// in, one "#include <...>" a line. Header-only, so that what includes them
// links nothing more (fmt's inline code calls into its library).
// Every build, with either compiler, batched or not, compiles each source
// with these headers included first, so the fuzz build's check (each source
// on its own, with only what it includes) takes them too: no build can miss
// an include of them, and the check of each source costs a third less.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
