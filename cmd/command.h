// The command-line parser: a tree of commands with persistent and local flags, argument
// rules, required flags, help and shell completion. It follows the rules users meet
// elsewhere in the command line: the leading words that name commands fix the command
// path, flags may follow or precede positional arguments, "--" ends the flags, and the
// error texts are the ones listed in the command reference.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::cmd {

enum class FlagType { kString, kBool, kInt, kStringSlice, kStringArray };

struct Flag {
  static Flag Of(std::string name, FlagType type, std::string usage, char shorthand = 0) {
    Flag f;
    f.name = std::move(name);
    f.type = type;
    f.usage = std::move(usage);
    f.shorthand = shorthand;
    return f;
  }

  std::string name;
  char shorthand = 0;
  FlagType type = FlagType::kString;
  std::string usage;
  bool hidden = false;
  bool changed = false;  // given on the command line

  std::string str;
  bool boolean = false;
  int integer = 0;
  std::vector<std::string> list;
  std::string default_text;  // shown in help when not the zero value

  // Sets the value from its text; false with a reason when it does not parse.
  util::Status Set(const std::string& text);
};

class Command;
using RunFunc = std::function<util::Status(Command&, const std::vector<std::string>&)>;

// Argument-count rules with the parser's messages.
struct ArgRule {
  enum class Kind { kAny, kExact, kRange } kind = Kind::kAny;
  int min = 0;
  int max = 0;
  util::Status Check(size_t n) const;
};
ArgRule AnyArgs();
ArgRule ExactArgs(int n);
ArgRule RangeArgs(int min, int max);

class Command {
 public:
  Command(std::string use, std::string short_desc, ArgRule args = AnyArgs(), RunFunc run = {});

  std::string use;
  std::string short_desc;
  std::string long_desc;
  std::vector<std::string> aliases;
  bool hidden = false;
  // Hands every word after the command path to the run function unparsed.
  bool disable_flag_parsing = false;
  ArgRule args;
  RunFunc run;
  // Root only: run before every run function, and after a successful one.
  RunFunc persistent_pre_run;
  RunFunc persistent_post_run;

  Command* AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command* Root();
  std::string Name() const;
  std::string CommandPath() const;

  Flag* AddFlag(Flag flag);            // local to this command
  Flag* AddPersistentFlag(Flag flag);  // this command and all below it
  Flag* String(const std::string& name, const std::string& def, const std::string& usage);
  Flag* Bool(const std::string& name, const std::string& usage);
  Flag* Int(const std::string& name, int def, const std::string& usage);
  // Comma-separated values that add up over repetitions; an empty value is an empty list.
  Flag* StringSlice(const std::string& name, const std::string& usage);
  // One value per occurrence, never split.
  Flag* StringArray(const std::string& name, const std::string& usage);
  void MarkRequired(const std::string& name);

  // A flag visible to this command (its own, then persistent ones up the tree).
  Flag* LookupFlag(const std::string& name);
  Flag* LookupShorthand(char c);
  bool Changed(const std::string& name);

  // The cancellation context of this invocation.
  const util::Context& context() const { return ctx_; }
  void set_context(util::Context ctx) { ctx_ = std::move(ctx); }

  std::string HelpText();
  void PrintHelp(std::ostream& out) { out << HelpText(); }
  bool Runnable() const { return static_cast<bool>(run); }

  // Parses `argv` (without the program name) and runs the command it names. Help goes to
  // `out`. `initializers` run once, after parsing and before the argument rule.
  util::Status Execute(const std::vector<std::string>& argv, std::ostream& out,
                       const std::vector<std::function<void()>>& initializers);

  // Finds the command named by the leading words of `argv`; the rest, flags included.
  util::Result<std::pair<Command*, std::vector<std::string>>> Find(
      const std::vector<std::string>& argv);

  // Every flag this command accepts, the help flag included.
  std::vector<Flag*> VisibleFlags();

 private:
  util::Status ParseFlags(const std::vector<std::string>& argv,
                          std::vector<std::string>* positional);
  std::string FlagUsages(const std::vector<Flag*>& flags) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Flag>> persistent_flags_;
  std::vector<std::string> required_;
  std::unique_ptr<Flag> help_flag_;
  util::Context ctx_ = util::Context::Background();
};

// Adds the parser's own "help", "completion" (with one subcommand per shell) and the
// hidden "__complete" / "__completeNoDesc" commands to `root`.
void AddDefaultCommands(Command& root);

}  // namespace pevrax::cmd
