#pragma once
// The dashboard's built files packed into the program at build time
// (cmake/tools/embed_dashboard.cpp), sorted by path; empty when the dashboard
// was not built.

#include "web/static_files.hpp"

#include <span>

namespace hq::app {

std::span<const web::EmbeddedFile> embedded_dashboard();

}  // namespace hq::app
