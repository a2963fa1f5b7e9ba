#include "quervel/ui/base.h"

#include "quervel/ui/utils.h"

namespace quervel::ui {

SmartCardPtr CardMap::get(const std::string& key) const {
  for (const auto& [k, c] : items_) {
    if (k == key) return c;
  }
  return nullptr;
}

void CardMap::put(const std::string& key, SmartCardPtr card) {
  for (auto& [k, c] : items_) {
    if (k == key) {
      c = std::move(card);
      return;
    }
  }
  items_.emplace_back(key, std::move(card));
}

void CardMap::erase(const std::string& key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      return;
    }
  }
}

void ProgressQueue::put(int phase, std::string message) {
  std::lock_guard lock(mutex_);
  items_.emplace_back(phase, std::move(message));
}

std::optional<std::pair<int, std::string>> ProgressQueue::get_nowait() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool ProgressQueue::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

void UI::wipe_remembered_pins() {
  for (auto& [pan, pin] : remembered_cie_pins) wipe(pin);
  remembered_cie_pins.clear();
}

}  // namespace quervel::ui
