// The apps that have an install, update, reinstall, removal or rollback under
// way. Two such operations on one app would share its staging file and its
// row, so the second is refused while the first runs; the clean-up passes
// over a marked app, whose file may be set aside for a moment. No lock is
// held while an operation runs: a name is only marked and unmarked.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "pkg/base/error.h"

namespace appimage {

class BusyNames {
 public:
  // Marks a name as busy until the claim goes.
  class Claim {
   public:
    Claim(Claim&& other) noexcept : owner_(other.owner_), name_(std::move(other.name_)) { other.owner_ = nullptr; }
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (owner_ != nullptr) owner_->Release(name_);
    }

   private:
    friend class BusyNames;
    Claim(BusyNames* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    BusyNames* owner_;
    std::string name_;
  };

  // Error: "an operation on <name> is already running".
  base::Result<Claim> Take(const std::string& name) {
    std::lock_guard lock(mu_);
    if (!names_.insert(name).second) return base::Fail("an operation on " + name + " is already running");
    return Claim(this, name);
  }

 private:
  void Release(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.erase(name);
  }

  std::mutex mu_;  // guards names_
  std::set<std::string> names_;
};

}  // namespace appimage
