// localstore_fill DB N: upserts N cells into dataset "bench" of the store at DB, in batches of
// 1000 (UpsertCells, one transaction each, as bulk writers do).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/localstore/localstore.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: localstore_fill DB N\n");
    return 2;
  }
  auto store = kelpwing::localstore::Store::Open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  long n = std::atol(argv[2]);
  std::vector<kelpwing::localstore::Cell> batch;
  for (long i = 0; i < n; ++i) {
    batch.push_back({"77" + std::to_string(10000000 + i / 4), "col" + std::to_string(i % 4),
                     static_cast<double>(i), "", ""});
    if (batch.size() == 1000 || i + 1 == n) {
      if (auto st = (*store)->UpsertCells("bench", batch); !st) {
        std::fprintf(stderr, "%s\n", st.error().Message().c_str());
        return 1;
      }
      batch.clear();
    }
  }
  return 0;
}
