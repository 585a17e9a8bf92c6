#pragma once
// The route table of the service.

#include <memory>

#include "http/mux.hpp"
#include "internal/handlers/initHandler.hpp"

namespace router {

// Builds mainRouter, which answers /healthz and /readyz and hands every
// path below "/api/" to authRouter with the prefix removed; its routes()
// are every route of the service.
std::shared_ptr<const http::ServeMux> RegisterRoutes(const std::shared_ptr<const handlers::Handler>& h);

}  // namespace router
