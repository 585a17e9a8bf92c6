#include "internal/handlers/initHandler.hpp"

namespace handlers {

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg) {
    auto h = std::make_shared<Handler>();
    h->DB.store(std::move(db));
    h->Config = std::move(cfg);
    return h;
}

}  // namespace handlers
