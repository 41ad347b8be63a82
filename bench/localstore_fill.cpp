// localstore_fill DB N: upserts N cells (one statement each, as the program's writers do) into
// dataset "bench" of the store at DB.
#include <cstdio>
#include <cstdlib>
#include <string>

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
  for (long i = 0; i < n; ++i) {
    auto st = (*store)->UpsertCell("bench", "77" + std::to_string(10000000 + i / 4),
                                   "col" + std::to_string(i % 4), static_cast<double>(i));
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  return 0;
}
