/*
 * Hands the command line the UI files under the embedded "ui/dist" tree, then runs the command.
 */
#include "cmd/root.h"
#include "internal/util/embed.h"

namespace pevrax::embedded {
const util::EmbeddedFS& ui_assets();
}

int main(int argc, char** argv) {
  pevrax::cmd::SetUIAssets(pevrax::embedded::ui_assets().Sub("ui/dist"));
  return pevrax::cmd::Execute(argc, argv, PEVRAX_VERSION, PEVRAX_COMMIT, PEVRAX_DATE);
}
