#include "qlog_path.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

namespace QlogDetail {
namespace {

// Every path ever built stays linked here, so it is neither freed nor lost.
// The text follows its node in the same allocation.
struct PathNode {
  PathNode* next;
};

std::atomic<PathNode*> gPaths{nullptr};

}  // namespace

char* joinPath(const char* first, const char* second) {
  size_t length = strlen(first) + strlen(second);
  void* memory = ::operator new(sizeof(PathNode) + length + 1, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* node = static_cast<PathNode*>(memory);
  char* text = reinterpret_cast<char*>(node + 1);
  snprintf(text, length + 1, "%s%s", first, second);
  node->next = gPaths.load(std::memory_order_relaxed);
  while (!gPaths.compare_exchange_weak(node->next, node, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
  return text;
}

}  // namespace QlogDetail
