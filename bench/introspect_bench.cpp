// Reads a PostgreSQL schema with the introspector, as the analyze workflow does, and reports
// the time per read and the number of statements sent.
//
//   pevrax_introspect_bench URL [ROUNDS]      prints "seconds=<median> statements=<n>"
//   pevrax_introspect_bench --sql DIR         writes the three statements to DIR/{1,2,3}.sql
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/introspect/introspect.h"

using namespace pevrax;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [ROUNDS] | --sql DIR\n", argv[0]);
    return 2;
  }
  introspect::Dialect d = introspect::PostgresDialect();
  if (std::string(argv[1]) == "--sql" && argc == 3) {
    const std::string* sql[] = {&d.ColumnsQuery, &d.ConstraintsQuery, &d.StatsQuery};
    for (int i = 0; i < 3; ++i) {
      std::ofstream(std::string(argv[2]) + "/" + std::to_string(i + 1) + ".sql")
          << *sql[i] << ";\n";
    }
    return 0;
  }
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  auto conn = introspect::NewPGQueryFunc(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().message().c_str());
    return 1;
  }
  int statements = 0;
  introspect::QueryFunc counted = [&](const util::Context& ctx, const std::string& sql) {
    ++statements;
    return conn->query(ctx, sql);
  };
  introspect::Introspector in = introspect::NewIntrospector(nullptr);
  std::vector<double> times;
  size_t tables = 0;
  for (int i = 0; i < rounds; ++i) {
    statements = 0;
    auto start = std::chrono::steady_clock::now();
    auto schema = in.GetSchemaWithDialect(util::Context::Background(), counted, d);
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!schema) {
      std::fprintf(stderr, "%s\n", schema.error().message().c_str());
      return 1;
    }
    tables = schema->Tables.size();
  }
  conn->close();
  std::sort(times.begin(), times.end());
  std::printf("seconds=%.3f statements=%d tables=%zu\n", times[times.size() / 2], statements,
              tables);
  return 0;
}
