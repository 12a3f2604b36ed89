/*
 * Parses a command line against a tree of Command objects and runs the command it names. Execute
 * drives the flow: Find walks the leading command words down from the root while skipping flags,
 * then ParseFlags fills Flag values through Flag::Set and collects the positional words. After
 * that come the argument rule, the root's pre-run hook, the required-flag check, the run function
 * and the post-run hook, in that order. Flag lookup goes from a command's own flags up through
 * every ancestor's persistent flags, ending at a help flag that each command creates on first
 * lookup. HelpText and FlagUsages render the same tree and flag sets as aligned text.
 */
#include "cmd/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include "internal/util/strings.h"

namespace pevrax::cmd {
using util::Status;

// Stores the parsed value in the field that matches type and marks the flag changed. On a parse
// failure it returns the error before changed is set, so a rejected value does not count as given.
util::Status Flag::Set(const std::string& text) {
  switch (type) {
    case FlagType::kString:
      str = text;
      break;
    case FlagType::kBool: {
      std::string t = text;
      // Only these six spellings are accepted for each truth value; "yes" or "on" fail with
      // invalid syntax.
      if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
        boolean = true;
      } else if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
        boolean = false;
      } else {
        return util::Failf("strconv.ParseBool: parsing {}: invalid syntax", util::Quote(text));
      }
      break;
    }
    case FlagType::kInt: {
      // errno is cleared first because strtoll sets it only on overflow; a stale ERANGE left by an
      // earlier call would otherwise reject a good value.
      errno = 0;
      char* end = nullptr;
      // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
      long long v = std::strtoll(text.c_str(), &end, 0);
      // The empty check is needed because strtoll on "" returns 0 with end already at the
      // terminator, which would pass the other tests. Trailing text such as "12a" leaves end on
      // 'a'.
      if (text.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        return util::Failf("strconv.ParseInt: parsing {}: {}", util::Quote(text),
                           errno == ERANGE ? "value out of range" : "invalid syntax");
      }
      integer = static_cast<int>(v);
      break;
    }
    case FlagType::kStringSlice: {
      // The first use replaces the default; later ones add to it.
      if (!changed) list.clear();
      // An empty value still marks the flag changed, so a first "--f=" clears the default to an
      // empty list.
      if (!text.empty()) {
        for (auto& part : util::Split(text, ',')) list.push_back(part);
      }
      break;
    }
    case FlagType::kStringArray:
      // Each occurrence is added whole, commas included: "--f a,b --f c" gives ["a,b", "c"].
      if (!changed) list.clear();
      list.push_back(text);
      break;
  }
  // Read by Changed and by Execute's required-flag check.
  changed = true;
  return util::Ok();
}

// min and max are inclusive bounds, so RangeArgs(1, 2) accepts 1 or 2 words and rejects 3 with
// "accepts between 1 and 2 arg(s), received 3".
util::Status ArgRule::Check(size_t n) const {
  switch (kind) {
    case Kind::kAny:
      return util::Ok();
    case Kind::kExact:
      if (static_cast<int>(n) != min) return util::Failf("accepts {} arg(s), received {}", min, n);
      return util::Ok();
    case Kind::kRange:
      if (static_cast<int>(n) < min || static_cast<int>(n) > max)
        return util::Failf("accepts between {} and {} arg(s), received {}", min, max, n);
      return util::Ok();
  }
  return util::Ok();
}

// A value-initialized rule is kAny with both bounds at zero, which accepts any count.
ArgRule AnyArgs() { return {}; }
ArgRule ExactArgs(int n) { return {ArgRule::Kind::kExact, n, n}; }
ArgRule RangeArgs(int min, int max) { return {ArgRule::Kind::kRange, min, max}; }

Command::Command(std::string use_text, std::string short_text, ArgRule rule, RunFunc fn)
    : use(std::move(use_text)), short_desc(std::move(short_text)), args(rule), run(std::move(fn)) {}

// Takes ownership of child and sets its parent link, which Root, CommandPath and persistent flag
// lookup follow.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::string Command::Name() const {
  // The name is the first space-separated word of use: "help [command]" gives "help", and a use
  // with no space is the whole name.
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  // Joins names from the root down with spaces, e.g. "pevrax config edit".
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

// Flags are held by unique_ptr so the returned pointers stay valid when the vector reallocates.
Flag* Command::AddFlag(Flag flag) {
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return flags_.back().get();
}

Flag* Command::AddPersistentFlag(Flag flag) {
  persistent_flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return persistent_flags_.back().get();
}

Flag* Command::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag f = Flag::Of(name, FlagType::kString, usage);
  f.str = def;
  // An empty default shows no "(default ...)" suffix in help; any other default is shown quoted.
  f.default_text = def.empty() ? "" : util::Quote(def);
  return AddFlag(std::move(f));
}

Flag* Command::Bool(const std::string& name, const std::string& usage) {
  return AddFlag(Flag::Of(name, FlagType::kBool, usage));
}

Flag* Command::Int(const std::string& name, int def, const std::string& usage) {
  Flag f = Flag::Of(name, FlagType::kInt, usage);
  f.integer = def;
  f.default_text = def == 0 ? "" : std::to_string(def);
  return AddFlag(std::move(f));
}

Flag* Command::StringSlice(const std::string& name, const std::string& usage) {
  return AddFlag(Flag::Of(name, FlagType::kStringSlice, usage));
}

Flag* Command::StringArray(const std::string& name, const std::string& usage) {
  return AddFlag(Flag::Of(name, FlagType::kStringArray, usage));
}

// Names are stored unchecked; at run time Execute does not report a name that no visible flag
// matches.
void Command::MarkRequired(const std::string& name) { required_.push_back(name); }

// The search order makes a local flag hide a persistent one of the same name, and a nearer
// ancestor's persistent flag hide a farther one's. The loop starts at this command, so its own
// persistent flags are included.
Flag* Command::LookupFlag(const std::string& name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  for (Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_flags_)
      if (f->name == name) return f.get();
  // Reached only when no declared flag is named help. The flag is created once, owned by this
  // command, with shorthand 'h', so every command answers to --help and -h.
  if (name == "help") {
    if (!help_flag_) {
      help_flag_ =
          std::make_unique<Flag>(Flag::Of("help", FlagType::kBool, "help for " + Name(), 'h'));
    }
    return help_flag_.get();
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char c) {
  // Uses the same order as LookupFlag, so the first matching shorthand wins. Calling VisibleFlags
  // also creates the help flag, which is how -h resolves.
  for (Flag* f : VisibleFlags())
    if (f->shorthand == c) return f;
  return nullptr;
}

bool Command::Changed(const std::string& name) {
  Flag* f = LookupFlag(name);
  return f && f->changed;
}

std::vector<Flag*> Command::VisibleFlags() {
  std::vector<Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  for (Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_flags_) out.push_back(f.get());
  out.push_back(LookupFlag("help"));
  return out;
}

namespace {

// A null flag counts as taking no value, so Find does not skip the word after an unknown flag.
bool TakesValue(Flag* f) { return f && f->type != FlagType::kBool; }

// Edit distance kept in two rows of b.size()+1 entries: prev holds row i-1, cur is built from it
// and the two are swapped. Example: "confg" against "config" gives 1, a single insertion.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // After the final swap prev holds the last finished row, which is why the result is read from
  // prev.
  return prev[b.size()];
}

}  // namespace

// Splits the leading command words from the rest, skipping flags and the values of
// flags that take one.
util::Result<std::pair<Command*, std::vector<std::string>>> Command::Find(
    const std::vector<std::string>& argv) {
  Command* cmd = this;
  // A copy, because each matched command word is erased from it as the walk goes down.
  std::vector<std::string> rest = argv;
  while (true) {
    // First non-flag word.
    size_t i = 0;
    bool found_word = false;
    for (; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      // "--" ends the search with no word found, so nothing after it can name a command.
      if (a == "--") break;
      if (a.size() > 2 && a.starts_with("--")) {
        // "--name value" skips the value word only when this command knows the flag and it is not
        // bool; "--name=value" is a single word. Example: with a string flag --name,
        // ["--name","x","config","show"] skips "x" and finds "config".
        if (a.find('=') == std::string::npos && TakesValue(cmd->LookupFlag(a.substr(2)))) ++i;
        continue;
      }
      // A two-character "-x" consults the shorthand. A group such as "-abc" falls to the next
      // check and is skipped without consuming a value, while a lone "-" counts as a word.
      if (a.size() == 2 && a[0] == '-') {
        if (TakesValue(cmd->LookupShorthand(a[1]))) ++i;
        continue;
      }
      if (a.size() > 1 && a[0] == '-') continue;
      found_word = true;
      break;
    }
    // Only flags remain, or "--" was reached, so cmd is the final command.
    if (!found_word) break;
    Command* next = nullptr;
    for (auto& child : cmd->children_) {
      if (child->Name() == rest[i] || std::find(child->aliases.begin(), child->aliases.end(),
                                                rest[i]) != child->aliases.end()) {
        next = child.get();
        break;
      }
    }
    if (!next) {
      // Only a root that has subcommands rejects an unknown word. Below the root, or at a root
      // with no children, the word stays in rest as a positional argument.
      if (cmd->parent_ == nullptr && !cmd->children_.empty()) {
        std::string msg = fmt::format("unknown command {} for {}", util::Quote(rest[i]),
                                      util::Quote(cmd->Name()));
        std::vector<std::string> close;
        for (auto& child : cmd->children_) {
          if (child->hidden) continue;
          // Suggests visible children within edit distance 2 of the word or starting with it;
          // "confg" suggests "config".
          if (Levenshtein(child->Name(), rest[i]) <= 2 || child->Name().starts_with(rest[i]))
            close.push_back(child->Name());
        }
        if (!close.empty()) {
          msg += "\n\nDid you mean this?\n";
          for (auto& c : close) msg += "\t" + c + "\n";
        }
        return util::Fail(msg);
      }
      break;
    }
    // Only the command word is removed, so flags before and after it stay in rest for ParseFlags.
    rest.erase(rest.begin() + static_cast<long>(i));
    cmd = next;
  }
  return std::make_pair(cmd, rest);
}

// Collects every non-flag word into positional in order, so flags and positional words may be
// interleaved. It stops at the first failing flag, and flags set before that point keep their
// values.
util::Status Command::ParseFlags(const std::vector<std::string>& argv,
                                 std::vector<std::string>* positional) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      // Everything after "--" is positional as is, even words that look like flags.
      positional->insert(positional->end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
      return util::Ok();
    }
    if (a.size() > 2 && a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = LookupFlag(name);
      if (!f) return util::Failf("unknown flag: --{}", name);
      if (!value) {
        // A bool flag never takes the next word: "--verbose false" sets true and leaves "false"
        // positional, so only "--verbose=false" clears it.
        if (f->type == FlagType::kBool) {
          value = "true";
        } else if (i + 1 < argv.size()) {
          // The next word is taken as the value even when it starts with a dash, so "--name --x"
          // sets name to "--x".
          value = argv[++i];
        } else {
          return util::Failf("flag needs an argument: --{}", name);
        }
      }
      if (auto st = f->Set(*value); !st)
        return util::Failf("invalid argument {} for {} flag: {}", util::Quote(*value),
                           util::Quote("--" + name), st.error().message());
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // Shorthand flags, possibly combined ("-h").
      for (size_t k = 1; k < a.size(); ++k) {
        Flag* f = LookupShorthand(a[k]);
        if (!f) return util::Failf("unknown shorthand flag: '{}' in {}", a[k], a);
        std::string value;
        if (f->type == FlagType::kBool) {
          value = "true";
        } else if (k + 1 < a.size()) {
          // A non-bool letter takes the rest of the word, skipping one '=': "-nfoo" and "-n=foo"
          // both give "foo". Setting k to the size ends the letter loop.
          value = a.substr(k + (a[k + 1] == '=' ? 2 : 1));
          k = a.size();
        } else if (i + 1 < argv.size()) {
          value = argv[++i];
        } else {
          return util::Failf("flag needs an argument: '{}' in {}", a[k], a);
        }
        if (auto st = f->Set(value); !st)
          return util::Failf("invalid argument {} for {} flag: {}", util::Quote(value),
                             util::Quote(fmt::format("-{}, --{}", f->shorthand, f->name)),
                             st.error().message());
      }
      continue;
    }
    positional->push_back(a);
  }
  return util::Ok();
}

// Drops hidden flags and sorts the rest by name. Each left column is padded to the widest one plus
// three spaces, so left columns of 20 and 14 characters get 3 and 9 spaces.
std::string Command::FlagUsages(const std::vector<Flag*>& flags) const {
  std::vector<Flag*> sorted;
  for (Flag* f : flags)
    if (!f->hidden) sorted.push_back(f);
  std::sort(sorted.begin(), sorted.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (Flag* f : sorted) {
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : fmt::format("      --{}", f->name);
    switch (f->type) {
      case FlagType::kString:
        left += " string";
        break;
      case FlagType::kInt:
        left += " int";
        break;
      case FlagType::kStringSlice:
        left += " strings";
        break;
      case FlagType::kStringArray:
        left += " stringArray";
        break;
      // Bool flags show no type word because they take no value.
      case FlagType::kBool:
        break;
    }
    std::string right = f->usage;
    if (!f->default_text.empty()) right += fmt::format(" (default {})", f->default_text);
    width = std::max(width, left.size());
    lines.emplace_back(left, right);
  }
  std::string out;
  for (auto& [l, r] : lines) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}

std::string Command::HelpText() {
  std::string out;
  std::string desc = !long_desc.empty() ? long_desc : short_desc;
  desc = util::TrimSpace(desc);
  if (!desc.empty()) out += desc + "\n\n";

  std::vector<Command*> subs;
  for (auto& c : children_)
    if (!c->hidden) subs.push_back(c.get());
  std::sort(subs.begin(), subs.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });

  std::vector<Flag*> local;
  for (auto& f : flags_) local.push_back(f.get());
  // This command's own persistent flags are listed as local; only ancestors' persistent flags go
  // under Global Flags.
  for (auto& f : persistent_flags_) local.push_back(f.get());
  local.push_back(LookupFlag("help"));
  std::vector<Flag*> inherited;
  for (Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistent_flags_) inherited.push_back(f.get());

  out += "Usage:";
  if (Runnable()) {
    std::string line = (parent_ ? parent_->CommandPath() + " " : "") + use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  if (!subs.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) out += "\n\nAliases:\n  " + Name() + ", " + util::Join(aliases, ", ");
  if (!subs.empty()) {
    // The name column is at least 11 wide, and each name is padded to pad+1 characters: "help"
    // gets 8 spaces at the minimum pad.
    size_t pad = 11;
    for (Command* c : subs) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : subs)
      out += "\n  " + c->Name() + std::string(pad - c->Name().size() + 1, ' ') + c->short_desc;
  }
  out += "\n\nFlags:\n" + FlagUsages(local);
  // Drops the trailing newline of the flag list so that every section joins with "\n\n" and one
  // final "\n" ends the text.
  out.pop_back();
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + FlagUsages(inherited);
    out.pop_back();
  }
  if (!subs.empty())
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

util::Status Command::Execute(const std::vector<std::string>& argv, std::ostream& out,
                              const std::vector<std::function<void()>>& initializers) {
  auto found = Find(argv);
  if (!found) return std::unexpected(found.error());
  auto [cmd, rest] = *found;
  // Only the found command gets this command's context, which its run function reads through
  // context().
  cmd->set_context(ctx_);

  std::vector<std::string> positional;
  // With parsing disabled the help check below is skipped too, so "--help" reaches the run
  // function as an ordinary word.
  if (cmd->disable_flag_parsing) {
    positional = rest;
  } else {
    PEVRAX_TRY(cmd->ParseFlags(rest, &positional));
  }

  // A command without a run function, such as a group, prints its help instead of running.
  // LookupFlag("help") cannot be null here because it creates the flag when absent.
  if ((!cmd->disable_flag_parsing && cmd->LookupFlag("help")->boolean) || !cmd->Runnable()) {
    cmd->PrintHelp(out);
    return util::Ok();
  }
  // Initializers run only on the path toward a run function, never when help is printed.
  for (const auto& init : initializers) init();
  PEVRAX_TRY(cmd->args.Check(positional.size()));

  // Hooks are read from the root of the tree, not from the command that was found.
  Command* root = Root();
  if (root->persistent_pre_run) PEVRAX_TRY(root->persistent_pre_run(*cmd, positional));

  std::vector<std::string> missing;
  for (const auto& name : cmd->required_) {
    Flag* f = cmd->LookupFlag(name);
    if (f && !f->changed) missing.push_back(util::Quote(name));
  }
  // Sorted so that several missing flags are listed in a stable order, e.g. required flag(s) "a",
  // "b" not set.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty())
    return util::Failf("required flag(s) {} not set", util::Join(missing, ", "));

  PEVRAX_TRY(cmd->run(*cmd, positional));
  if (root->persistent_post_run) PEVRAX_TRY(root->persistent_post_run(*cmd, positional));
  return util::Ok();
}

}  // namespace pevrax::cmd
