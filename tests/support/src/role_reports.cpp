/*
 * Records violation texts under a mutex through a handler that holds this, so the destructor must
 * put the previous handler back.
 */
#include "quon_test/role_reports.h"

#include <utility>

namespace quon_test {

RoleReports::RoleReports() {
  previous_ = quon_base::thread_role::set_violation_handler([this](std::string_view text) {
    const std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
  });
}

RoleReports::~RoleReports() {
  quon_base::thread_role::set_violation_handler(std::move(previous_));
}

std::vector<std::string> RoleReports::texts() const {
  const std::lock_guard lock(mutex_);
  return texts_;
}

}  // namespace quon_test
