#pragma once
// What a DB holds: its pool and its console log.

#include "orm/db.hpp"
#include "orm/logger.hpp"
#include "orm/pool.hpp"

namespace orm {

struct DB::Impl {
    Impl(Settings settings, const Options& options)
        : pool(std::move(settings), options.maxIdleConns, options.maxOpenConns, options.statements) {}

    Pool pool;
    Logger logger;
};

}  // namespace orm
