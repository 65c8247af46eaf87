#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "routing/nft/types.h"

struct nftnl_rule;
struct nftnl_expr;

namespace qm::routing::nft {

// A rule being built: its table, its chain and its expressions in order.
// Expressions are added by the builders of expr.h. An allocation failure while
// building is remembered and reported when the rule is queued.
class Rule {
 public:
  Rule(Family family, std::string_view table, std::string_view chain);
  Rule(Rule&&) noexcept;
  Rule& operator=(Rule&&) noexcept;
  ~Rule();

  // Takes ownership of expr; a null expr marks the rule as failed.
  void Add(nftnl_expr* expr);
  // Stores bytes in the rule's user-data attribute, as they are: no framing.
  void SetUserData(std::string_view data);
  bool failed() const { return failed_; }
  const std::string& table() const { return table_; }
  const std::string& chain() const { return chain_; }
  nftnl_rule* get() const { return rule_.get(); }

 private:
  struct Free {
    void operator()(nftnl_rule* r) const;
  };
  std::unique_ptr<nftnl_rule, Free> rule_;
  std::string table_;
  std::string chain_;
  bool failed_ = false;
};

}  // namespace qm::routing::nft
