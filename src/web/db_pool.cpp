#include "storage/storage.hpp"
#include "web/fatal.hpp"
#include "web/server.hpp"

namespace tarnwick::web {

std::shared_ptr<DbPool> DbPool::create(const std::filesystem::path& db_path) {
    auto storage = Storage::open(db_path, kServerStorage);
    if (!storage) fatal("Failed to initialize database", storage.error().message);
    return std::make_shared<DbPool>(std::make_unique<Storage>(std::move(*storage)));
}

DbPool::DbPool(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
DbPool::~DbPool() = default;

DbPool::Guard DbPool::conn() { return Guard{std::unique_lock(mutex_), storage_.get()}; }

}  // namespace tarnwick::web
