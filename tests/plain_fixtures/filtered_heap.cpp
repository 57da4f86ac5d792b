// Loads the network worker's filter, then has a thread allocate and free enough to shrink its
// heap, as the worker's I/O thread does when many connections close at once. Built without the
// sanitizers, whose allocators would stand in for glibc's. Exits 0 when it is still alive.

#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/sandbox.h"

int main() {
  if (plimo::LoadWorkerFilter(3)) return 3;
  std::thread t([] {
    std::vector<void*> blocks;
    blocks.reserve(64);
    for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(std::size_t{32} * 1024));
    for (void* b : blocks) std::free(b);
  });
  t.join();
  return 0;
}
