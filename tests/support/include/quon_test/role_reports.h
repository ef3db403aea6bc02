// The broken thread roles (quon_base/thread_role.h) reported while a collector lives, instead of the
// process stopping. One collector at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quon_base/thread_role.h"

namespace quon_test {

class RoleReports {
 public:
  RoleReports();
  ~RoleReports();
  RoleReports(const RoleReports&) = delete;
  RoleReports& operator=(const RoleReports&) = delete;

  // The reports so far, in order.
  std::vector<std::string> texts() const;

 private:
  quon_base::thread_role::Handler previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace quon_test
