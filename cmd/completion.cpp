// The parser's own commands: help, completion scripts and the hidden completion requests.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cmd/command.h"
#include "internal/util/strings.h"

namespace pevrax::cmd {
namespace {

// The bit the scripts test with "& 4"; when it is set, the shells do not fall back to completing
// file names.
constexpr int kNoFileComp = 4;

// Calls __completeNoDesc, splits off the final ":directive" line, filters the remaining lines
// against the current word, and completes file names only when nothing matched and bit 4 is clear.
const char* kBashScript = R"(# bash completion for pevrax
_pevrax() {
    local cur out directive
    cur="${COMP_WORDS[COMP_CWORD]}"
    out=$("${COMP_WORDS[0]}" __completeNoDesc "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null)
    directive=$(printf '%s\n' "$out" | tail -n 1)
    directive=${directive#:}
    out=$(printf '%s\n' "$out" | sed '$d')
    COMPREPLY=($(compgen -W "$out" -- "$cur"))
    if [ ${#COMPREPLY[@]} -eq 0 ] && [ $(( ${directive:-0} & 4 )) -eq 0 ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o default -F _pevrax pevrax
)";

// Calls __complete with descriptions, turns the tab between name and description into the colon
// _describe expects, and runs _files unless bit 4 is set.
const char* kZshScript = R"(#compdef pevrax
_pevrax() {
    local -a lines comps
    lines=("${(@f)$(${words[1]} __complete ${words[2,CURRENT-1]} "${words[CURRENT]}" 2>/dev/null)}")
    local directive=${lines[-1]#:}
    for l in ${lines[1,-2]}; do comps+=("${l/$'\t'/:}"); done
    _describe 'pevrax' comps
    (( directive & 4 )) || _files
}
compdef _pevrax pevrax
)";

// Drops lines that start with ':' so the directive line is never offered as a choice.
const char* kFishScript = R"(# fish completion for pevrax
function __pevrax_complete
    set -l args (commandline -opc)
    set -e args[1]
    pevrax __complete $args (commandline -ct) 2>/dev/null | string match -v -r '^:'
end
complete -c pevrax -f -a '(__pevrax_complete)'
)";

// Appends an empty quoted word when the cursor is on a fresh word, so the program still gets a
// last word to complete. Each line splits at the first tab into name and description, falling back
// to the name.
const char* kPowerShellScript = R"(# powershell completion for pevrax
Register-ArgumentCompleter -Native -CommandName pevrax -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') { $words += '""' }
    & pevrax __complete @words 2>$null | Where-Object { $_ -notmatch '^:' } | ForEach-Object {
        $name, $desc = $_ -split "`t", 2
        if (-not $desc) { $desc = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)";

// Prints one candidate per line, as "name\tdesc" when descriptions are on, then a final ":N"
// directive line. The last argument is the partial word; the earlier ones are resolved with Find,
// and if Find fails the candidates come from the root. Output goes straight to std::cout, not to
// the stream given to Execute.
util::Status Complete(Command& self, const std::vector<std::string>& args, bool descriptions) {
  Command* root = self.Root();
  std::vector<std::string> words = args;
  std::string to_complete;
  if (!words.empty()) {
    to_complete = words.back();
    words.pop_back();
  }
  Command* target = root;
  if (auto found = root->Find(words)) target = found->first;

  std::vector<std::pair<std::string, std::string>> candidates;
  // Only long forms "--name" are offered, including --help from VisibleFlags; shorthands are never
  // listed.
  if (to_complete.starts_with("-")) {
    for (Flag* f : target->VisibleFlags()) {
      std::string name = "--" + f->name;
      if (!f->hidden && name.starts_with(to_complete)) candidates.emplace_back(name, f->usage);
    }
  }
  // A word with no dash, including an empty one, matches visible children whose names start with
  // it.
  if (!to_complete.starts_with("-")) {
    for (const auto& c : target->Commands()) {
      if (c->hidden || !c->Name().starts_with(to_complete)) continue;
      candidates.emplace_back(c->Name(), c->short_desc);
    }
  }
  // Pairs sort by name first, then by description.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [name, desc] : candidates) {
    if (descriptions && !desc.empty()) {
      std::cout << name << "\t" << desc << "\n";
    } else {
      std::cout << name << "\n";
    }
  }
  // Directive 0 lets the shell complete file names. It is chosen only when the target has no
  // subcommands and the word is not a flag, so completing under the config group gives 4.
  int directive = target->Commands().empty() && !to_complete.starts_with("-") ? 0 : kNoFileComp;
  std::cout << ":" << directive << "\n";
  // Diagnostic only; every script sends stderr to /dev/null or $null.
  std::cerr << "Completion ended with directive: "
            << (directive == kNoFileComp ? "ShellCompDirectiveNoFileComp"
                                         : "ShellCompDirectiveDefault")
            << "\n";
  return util::Ok();
}

}  // namespace

void AddDefaultCommands(Command& root) {
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command", AnyArgs(),
      [](Command& self, const std::vector<std::string>& args) -> util::Status {
        Command* top = self.Root();
        auto found = top->Find(args);
        // The topic is unknown when Find fails, as for an unknown top-level word, or when
        // non-command words are left at the root, as in "help --x". With no arguments Find returns
        // the root and its help is printed.
        if (!found || (!found->second.empty() && found->first == top && !args.empty())) {
          std::cout << fmt::format("Unknown help topic `{}`\n", util::Join(args, " "));
          top->PrintHelp(std::cout);
          return util::Ok();
        }
        found->first->PrintHelp(std::cout);
        return util::Ok();
      });
  help->long_desc = "Help provides help for any command in the application.\nSimply type " +
                    root.Name() + " help [path to command] for full details.";
  root.AddCommand(std::move(help));

  // Has no run function, so Execute prints its help, which lists the shells.
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->long_desc = "Generate the autocompletion script for " + root.Name() +
                          " for the specified shell.\nSee each sub-command's help for details on "
                          "how to use the generated script.";
  struct ShellScript {
    const char* name;
    const char* script;
  };
  for (ShellScript s :
       {ShellScript{"bash", kBashScript}, ShellScript{"zsh", kZshScript},
        ShellScript{"fish", kFishScript}, ShellScript{"powershell", kPowerShellScript}}) {
    // The script is copied into a std::string that the lambda captures, so each shell subcommand
    // keeps its own text.
    std::string script = s.script;
    auto c = std::make_unique<Command>(
        s.name, fmt::format("Generate the autocompletion script for {}", s.name), ExactArgs(0),
        [script](Command&, const std::vector<std::string>&) -> util::Status {
          std::cout << script;
          return util::Ok();
        });
    c->long_desc = fmt::format(
        "Generate the autocompletion script for the {} shell.\n\nTo load completions in your "
        "current shell session, source the output of:\n\n\t{} completion {}",
        s.name, root.Name(), s.name);
    completion->AddCommand(std::move(c));
  }
  root.AddCommand(std::move(completion));

  // Two variants that differ only in whether descriptions are printed: bash calls
  // __completeNoDesc, and the other scripts call __complete.
  for (bool desc : {true, false}) {
    auto c = std::make_unique<Command>(
        desc ? "__complete [command-line]" : "__completeNoDesc [command-line]",
        "Request shell completion choices for the specified command-line", AnyArgs(),
        [desc](Command& self, const std::vector<std::string>& args) {
          return Complete(self, args, desc);
        });
    c->hidden = true;
    // Partial flag words like "--na" must arrive as arguments rather than fail as unknown flags;
    // hidden keeps these commands out of help and out of completion lists.
    c->disable_flag_parsing = true;
    root.AddCommand(std::move(c));
  }
}

}  // namespace pevrax::cmd
