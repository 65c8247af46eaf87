/*
 * Owns one libnftnl rule under construction. Allocation failures are recorded in failed_ and not
 * reported at once, so builders can keep calling Add on a broken rule; the failure shows when the
 * rule is queued.
 */
#include "routing/nft/rule.h"

#include <libnftnl/expr.h>
#include <libnftnl/rule.h>

#include <string>

namespace qm::routing::nft {

void Rule::Free::operator()(nftnl_rule* r) const { nftnl_rule_free(r); }

Rule::Rule(Family family, std::string_view table, std::string_view chain)
    : rule_(nftnl_rule_alloc()), table_(table), chain_(chain) {
  // With no rule allocated, failed_ is set and the attributes are skipped; table_ and chain_ still
  // hold the names.
  if (!rule_) {
    failed_ = true;
    return;
  }
  nftnl_rule_set_u32(rule_.get(), NFTNL_RULE_FAMILY, static_cast<uint32_t>(family));
  nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, table_.c_str());
  nftnl_rule_set_str(rule_.get(), NFTNL_RULE_CHAIN, chain_.c_str());
}

Rule::Rule(Rule&&) noexcept = default;
Rule& Rule::operator=(Rule&&) noexcept = default;
Rule::~Rule() = default;

void Rule::SetUserData(std::string_view data) {
  // A rule whose allocation failed ignores user data.
  if (!rule_) return;
  nftnl_rule_set_data(rule_.get(), NFTNL_RULE_USERDATA, data.data(), data.size());
}

void Rule::Add(nftnl_expr* expr) {
  if (!expr || !rule_) {
    // A rejected expression is not owned by any rule, so it is freed here.
    if (expr) nftnl_expr_free(expr);
    failed_ = true;
    return;
  }
  nftnl_rule_add_expr(rule_.get(), expr);  // the rule frees its expressions from here on
}

}  // namespace qm::routing::nft
