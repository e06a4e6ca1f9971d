// Runs one task per item on threads of their own and waits for all of them.
#pragma once

#include <thread>
#include <vector>

namespace service {

template <typename Item, typename Fn>
void FanOut(const std::vector<Item>& items, Fn fn) {
  std::vector<std::jthread> threads;
  threads.reserve(items.size());
  for (const Item& item : items) threads.emplace_back([&fn, &item] { fn(item); });
  // jthread joins on destruction: every task has ended when this returns.
}

}  // namespace service
