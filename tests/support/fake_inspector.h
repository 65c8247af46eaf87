#pragma once

// Stands in for the kernel reader of the diagnostics: answers with the
// tables and ip rules a test gives it, or with an error. Safe to use from the
// server's threads and the test's at once.

#include <mutex>
#include <string>
#include <vector>

#include "routing/routing_inspector.h"

namespace qm::testing {

class FakeInspector : public routing::RoutingInspector {
 public:
  Result<std::vector<routing::TableReport>> Tables() override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Fail(failure_);
    return tables_;
  }
  Result<std::vector<routing::PolicyRuleReport>> PolicyRules() override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Fail(failure_);
    return rules_;
  }
  Result<std::string> DumpOurs() override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Fail(failure_);
    return dump_;
  }

  void Set(std::vector<routing::TableReport> tables, std::vector<routing::PolicyRuleReport> rules,
           std::string dump = {}) {
    std::lock_guard lock(mu_);
    tables_ = std::move(tables);
    rules_ = std::move(rules);
    dump_ = std::move(dump);
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::vector<routing::TableReport> tables_;      // guarded by mu_
  std::vector<routing::PolicyRuleReport> rules_;  // guarded by mu_
  std::string dump_;                              // guarded by mu_
  std::string failure_;                           // guarded by mu_
};

}  // namespace qm::testing
