#pragma once
// Internal: runs an accepted upgrade on a connection (used by the server's
// connection task; includes Beast, so only the server's sources include it).

#include "core/runtime.hpp"
#include "web/http.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>

namespace hq::web::detail {

// How the server closes a connection when it stops.
using CloserSlot = std::function<void(std::function<void()>)>;

// `lease` is held until the session and everything it owns are gone; the
// server counts the connection as open until then.
core::Task<void> run_websocket(boost::beast::tcp_stream stream,
                               boost::beast::http::request<boost::beast::http::string_body> request,
                               std::shared_ptr<Upgrade> upgrade, CloserSlot set_closer, std::shared_ptr<void> lease);

}  // namespace hq::web::detail
