#pragma once
// The coroutine type of asynchronous command tasks and other work on the runtime.

#include <boost/asio/awaitable.hpp>

namespace framework {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;
using Task = boost::asio::awaitable<void>;

}  // namespace framework
