/*
 * Registers a version subcommand that accepts any arguments and prints the formatted version line
 * through the shared output writer.
 */
#include "cmd/root.h"

namespace pevrax::cmd {

void RegisterVersionCommand(Command& root) {
  root.AddCommand(
      std::make_unique<Command>("version", "Print the version of pevrax", AnyArgs(),
                                [](Command&, const std::vector<std::string>&) -> util::Status {
                                  GetApp().Output->Println(GetApp().Version.String());
                                  return util::Ok();
                                }));
}

}  // namespace pevrax::cmd
