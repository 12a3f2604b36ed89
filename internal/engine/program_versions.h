// The version texts of an engine's client programs, from their "--version" output.
#pragma once

#include <initializer_list>
#include <map>
#include <string>

#include "internal/util/context.h"
#include "internal/util/process.h"

namespace pevrax::engine {

// One entry per program; empty when it cannot be run or its output does not parse.
template <class Parse>
std::map<std::string, std::string> ProgramVersions(const util::Context& ctx,
                                                   std::initializer_list<const char*> programs,
                                                   Parse parse) {
  std::map<std::string, std::string> versions;
  for (const char* program : programs) {
    util::Command cmd;
    cmd.program = program;
    cmd.args = {"--version"};
    util::ProcessResult r = util::RunProcess(ctx, cmd);
    versions[program] = "";
    if (!r.ok()) continue;
    if (auto version = parse(r.out)) versions[program] = *version;
  }
  return versions;
}

}  // namespace pevrax::engine
