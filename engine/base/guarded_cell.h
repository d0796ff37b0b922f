// A cell of an engine record that one caller at a time takes for the length of a use. Taking a
// cell that is already taken is a fault of the program, never a message: the engine's operations
// do not re-enter each other.
#pragma once

#include <utility>

#include "base/error.h"

namespace pelk {

template <class T>
class GuardedCell {
 public:
  // The value, held for as long as the guard lives.
  class Guard {
   public:
    explicit Guard(GuardedCell& cell) : cell_(&cell) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { cell_->taken_ = false; }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    GuardedCell* cell_;
  };

  GuardedCell() = default;
  explicit GuardedCell(T value) : value_(std::move(value)) {}
  GuardedCell(const GuardedCell&) = delete;
  GuardedCell& operator=(const GuardedCell&) = delete;

  [[nodiscard]] Guard take() {
    if (taken_) internal_fault("a cell that is not taken");
    taken_ = true;
    return Guard(*this);
  }
  bool taken() const { return taken_; }

 private:
  T value_{};
  bool taken_ = false;
};

}  // namespace pelk
