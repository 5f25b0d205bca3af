#pragma once

#include <string>

#include "offsite/catalogue_chain.h"

namespace ark::offsite {

// The catalogue's change tracking as the off-site copy uses it: the spool of the store whose
// catalogue is `dbPath` (for a push), and the jobs' changes applied to another catalogue file (for
// a rebuild, which needs no store: `dbPath` may then be empty).
class StoreChanges : public ChangeSource {
  public:
    explicit StoreChanges(std::string dbPath) : db_(std::move(dbPath)) {}

    Status List(std::vector<SpooledChange>& changes) override;
    Status Read(const SpooledChange& change, std::string& changes) override;
    Status DropThrough(std::uint64_t seq) override;
    Status Generation(const std::string& dbFile, std::string& generation) override;
    Status Apply(const std::string& dbFile, const std::string& changes) override;

  private:
    std::string db_;
};

}  // namespace ark::offsite
