// The notes of the requests a server serves, by the thread that serves each.
#include "web/webnotes.hpp"

namespace albimass {

requestnotes& requestboard::mine() {
  std::lock_guard hold(lock);
  std::thread::id me = std::this_thread::get_id();
  auto found = lent.find(me);
  if (found != lent.end()) return *found->second;
  return own[me];  // a node of the map: it stays where it is while others come
}

void requestboard::lend(requestnotes& notes) {
  std::lock_guard hold(lock);
  lent[std::this_thread::get_id()] = &notes;
}

void requestboard::giveback() {
  std::lock_guard hold(lock);
  lent.erase(std::this_thread::get_id());
}

}  // namespace albimass
