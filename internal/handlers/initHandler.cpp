#include "internal/handlers/initHandler.hpp"

namespace handlers {

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg) {
    return std::make_shared<Handler>(Handler{std::move(db), std::move(cfg)});
}

}  // namespace handlers
