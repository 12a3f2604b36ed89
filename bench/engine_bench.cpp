// Runs one Dump or Restore of the engine, as the workflows do, for bench/engine_dump_restore.sh
// to time against the client programs run directly.
//
//   pevrax_engine_bench dump|restore DB_TYPE URL DIR JOBS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/engine/factory.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s dump|restore DB_TYPE URL DIR JOBS\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  auto tools = pevrax::engine::NewTools(argv[2]);
  if (!tools) {
    std::fprintf(stderr, "%s\n", tools.error().what());
    return 2;
  }
  const std::string url = argv[3], dir = argv[4];
  const int jobs = std::atoi(argv[5]);
  auto ctx = pevrax::util::Context::Background();
  pevrax::util::Status st;
  if (op == "dump") {
    st = (*tools)->Dump(ctx, url, dir, jobs, nullptr);
  } else if (op == "restore") {
    st = (*tools)->Restore(ctx, url, dir, jobs, nullptr);
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().what());
    return 1;
  }
  return 0;
}
