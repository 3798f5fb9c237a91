#pragma once
// Opens a web, mail or telephone address in the user's own programs (the
// desktop's opener, `xdg-open`), detached: it keeps running after Hollowquill.
// HOLLOWQUILL_URL_OPENER names another opener program (tests use a fake).

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace hq::platform {

// True for http, https, mailto and tel addresses: the ones handed on.
bool openable_address(std::string_view address);

// Starts the opener with the address as its one argument (never through a
// shell). Fails with "could not open the address: " and the reason.
core::Status open_in_browser(std::string_view address);

}  // namespace hq::platform
