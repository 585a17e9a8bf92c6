#pragma once

#include <memory>

#include "http/mux.hpp"
#include "internal/handlers/initHandler.hpp"

namespace router {

// Adds the sign-in routes, each bound to an operation of h.
void registerAuthRoutes(const std::shared_ptr<const handlers::Handler>& h, http::ServeMux& router);

}  // namespace router
