// The Boost.Asio and Boost.Beast names the server's own .cpp files share. Engine-private: only
// the engine's .cpp files include it, never a header the rest of the code sees.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "internal/common/text.h"

namespace api::http::serving {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

// System texts read "Address already in use"; inside our sentences they read lower-case.
inline std::string SystemText(const ErrorCode& ec) { return LowerFirst(ec.message()); }

}  // namespace api::http::serving
