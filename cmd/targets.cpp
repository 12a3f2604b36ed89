// targets, targets add, update, show, remove and verify.
#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/storage_profile_repo.h"
#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/model/target.h"
#include "internal/output/writer.h"
#include "internal/service/toolstatus.h"
#include "internal/service/verify.h"
#include "internal/util/dburl.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"
#include "internal/util/timefmt.h"

namespace pevrax::cmd {
namespace {

using StringMap = std::map<std::string, std::string>;

// Shorthand for the shared output writer. It dereferences the App's Output pointer.
const output::Writer& Out() { return *GetApp().Output; }

service::VerifyService NewVerifyService(std::shared_ptr<const database::TargetRepo> repo) {
  // Aggregate initialisation in the order repository, logger, tools factory.
  return {std::move(repo), GetApp().Logger, engine::NewTools};
}

// Flag-value shorthands. Each assumes the flag was registered on c; they are never called for an
// unregistered name.
const std::string& Str(Command& c, const char* name) { return c.LookupFlag(name)->str; }
int Int(Command& c, const char* name) { return c.LookupFlag(name)->integer; }
bool Bool(Command& c, const char* name) { return c.LookupFlag(name)->boolean; }
const std::vector<std::string>& List(Command& c, const char* name) {
  return c.LookupFlag(name)->list;
}

// The one line of a failed connection test that people need; "" without a failure.
std::string PingReason(const std::optional<util::Error>& err) {
  // An absent error maps to the empty string, so callers can format it unconditionally.
  return err ? util::CleanPingError(err->message()) : std::string();
}

// A compact count of schema filters for the list table. Two source includes and one destination
// exclude give "src+2, dst-1"; a target with none shows "-".
std::string formatSchemaFilterSummary(const model::Target& t) {
  std::vector<std::string> parts;
  auto add = [&](const char* prefix, const std::vector<std::string>& list) {
    if (!list.empty()) parts.push_back(fmt::format("{}{}", prefix, list.size()));
  };
  add("src+", t.SrcSchemaInclude);
  add("src-", t.SrcSchemaExclude);
  add("dst+", t.DstSchemaInclude);
  add("dst-", t.DstSchemaExclude);
  return parts.empty() ? "-" : util::Join(parts, ", ");
}

// Tests the URLs given to add and update; a failed test only warns.
util::Status VerifyGivenURLs(Command& c, const std::string& db_type, const StringMap& urls) {
  // Skipped when --no-verify is set, when the config disables verification, or when no URL was
  // given, such as an update that only renames.
  if (Bool(c, "no-verify") || !GetApp().Config.Defaults.VerifyURLs || urls.empty())
    return util::Ok();
  const auto& out = Out();
  out.Info("Verifying database URLs...");
  auto results = NewVerifyService(Targets()).VerifyURLs(c.context(), db_type, urls);
  // Only a failure of the service as a whole stops the command. A URL that fails its test just
  // gets a warning.
  if (!results) return util::Wrap(results.error(), "verifying URLs");
  for (const auto& r : *results) {
    if (r.OK) {
      out.VerifyOK(r.Label, util::MaskURL(r.URL));
      continue;
    }
    out.Warn("{}: verification failed ({})", r.Label, PingReason(r.Error));
    // Only where the server said so: for a login or address error it would mislead.
    if (r.Warning) out.Warn("The database may not exist yet and will be created during restore.");
  }
  return util::Ok();
}

// Input that could only fail later (a build, a restore) is refused where it is typed.
util::Status CheckURLs(const std::string& db_type, const StringMap& urls) {
  // The label doubles as the flag name in the message, e.g. "invalid --dst-url for database type
  // mysql". The first bad URL ends the check.
  for (const auto& [label, url] : urls) {
    if (auto st = engine::CheckURL(db_type, url); !st)
      return util::Wrapf(st.error(), "invalid --{} for database type {}", label, db_type);
  }
  return util::Ok();
}

util::Status CheckJobs(Command& c) {
  for (const char* flag : {"dump-jobs", "restore-jobs"}) {
    // Negative counts are refused. 0 passes: add turns it into the configured default, while
    // update stores it as given.
    if (Int(c, flag) < 0) return util::Failf("--{} must be 0 or more, got {}", flag, Int(c, flag));
  }
  return util::Ok();
}

// The id of the named profile; `what` leads the failure ("storage profile").
util::Result<std::string> ProfileID(const std::string& name, const char* what) {
  // Turns a profile name into its id, so an unknown name fails at the flag, with `what` naming
  // which flag.
  auto profile = Profiles()->GetByName(name);
  if (!profile) return util::Wrapf(profile.error(), "{} {} not found", what, util::Quote(name));
  return profile->ID;
}

// The profile's name for targets show.
std::string ProfileName(const std::string& id) {
  // An empty id means no profile is set and shows as blank. A failed lookup shows the id inside
  // "<error: ...>" instead of failing the whole command.
  if (id.empty()) return "";
  auto profile = Profiles()->GetByID(id);
  if (!profile) return fmt::format("<error: {}>", id);
  return profile->Name;
}

util::Status RunList(Command&, const std::vector<std::string>&) {
  auto targets = Targets()->GetAll();
  if (!targets) return util::Wrap(targets.error(), "listing targets");
  const auto& out = Out();
  if (targets->empty()) {
    out.Info("No targets configured.");
    return util::Ok();
  }
  // URLs are masked in the table, so credentials in them are not printed.
  auto table = out.Table({"Name", "DB Type", "Src URL", "Dst URL", "Schema Filters", "Read Only"});
  for (const auto& t : *targets) {
    (void)table.Append({t.Name, t.DBType, util::MaskURL(t.SrcURL), util::MaskURL(t.DstURL),
                        formatSchemaFilterSummary(t), t.ReadOnly ? "Yes" : "No"});
  }
  return table.Render();
}

// Order: db type (checked by building its tools), non-blank src-url, name, job counts, URL syntax,
// then connectivity, profile ids, and finally one Create. Any refusal before Create leaves nothing
// stored.
util::Status RunAdd(Command& c, const std::vector<std::string>&) {
  const std::string& db_type = Str(c, "db-type");
  const std::string& src_url = Str(c, "src-url");
  if (auto tools = engine::NewTools(db_type); !tools)
    return util::Wrap(tools.error(), "invalid --db-type");

  if (util::TrimSpace(src_url).empty()) return util::Fail("--src-url cannot be empty");
  std::string name = Str(c, "name");
  // With no --name, the name comes from the database part of src-url; a URL it cannot be taken
  // from is refused.
  if (name.empty()) {
    auto derived = util::DatabaseNameFromURL(src_url);
    if (!derived) return util::Wrap(derived.error(), "cannot derive target name from src-url");
    name = *derived;
  }
  PEVRAX_TRY(model::ValidateTargetName(name));
  PEVRAX_TRY(CheckJobs(c));

  const auto& defaults = GetApp().Config.Defaults;
  // A 0 is replaced by the configured default when the target is created. The stored number is
  // therefore whatever the default was at that moment.
  int dump_jobs = Int(c, "dump-jobs") == 0 ? defaults.DumpJobs : Int(c, "dump-jobs");
  int restore_jobs = Int(c, "restore-jobs") == 0 ? defaults.RestoreJobs : Int(c, "restore-jobs");

  StringMap urls;
  if (!src_url.empty()) urls["src-url"] = src_url;
  if (!Str(c, "dst-url").empty()) urls["dst-url"] = Str(c, "dst-url");
  if (!Str(c, "sanitize-dst-url").empty()) urls["sanitize-dst-url"] = Str(c, "sanitize-dst-url");
  PEVRAX_TRY(CheckURLs(db_type, urls));
  PEVRAX_TRY(VerifyGivenURLs(c, db_type, urls));

  model::Target target;
  target.Name = name;
  target.DBType = db_type;
  target.SrcURL = src_url;
  target.DstURL = Str(c, "dst-url");
  target.SanitizeDstURL = Str(c, "sanitize-dst-url");
  // Stored absolute: the file is read later, from whatever directory (or by serve).
  target.SanitizeQueryFile = util::AbsolutePath(Str(c, "sanitize-query-file"));
  target.DumpJobs = dump_jobs;
  target.RestoreJobs = restore_jobs;
  target.ReadOnly = Bool(c, "read-only");
  target.SrcSchemaInclude = List(c, "src-schema-include");
  target.SrcSchemaExclude = List(c, "src-schema-exclude");
  target.DstSchemaInclude = List(c, "dst-schema-include");
  target.DstSchemaExclude = List(c, "dst-schema-exclude");

  // Both profile names are resolved before Create, so a mistyped name fails before the target
  // exists.
  if (const auto& profile = Str(c, "storage-profile"); !profile.empty()) {
    auto id = ProfileID(profile, "storage profile");
    if (!id) return std::unexpected(id.error());
    target.StorageProfileID = *id;
  }
  if (const auto& profile = Str(c, "sanitized-storage-profile"); !profile.empty()) {
    auto id = ProfileID(profile, "sanitized storage profile");
    if (!id) return std::unexpected(id.error());
    target.SanitizedStorageProfileID = *id;
  }

  if (auto st = Targets()->Create(target); !st) return util::Wrap(st.error(), "creating target");
  Out().Success("Target {} created successfully.", util::Quote(name));
  return util::Ok();
}

// The subset settings of targets update: each flag given replaces the stored list or map
// (an empty value adds nothing, so "--row-filter ''" clears the filters).
util::Status UpdateSubsetSettings(Command& c, model::Target& target, bool& changed) {
  // Each pair points at the field it fills, so both list flags share one code path. Values are
  // trimmed and blank entries dropped.
  for (auto [flag, field] : {std::pair{"table-include", &target.TableInclude},
                             std::pair{"table-exclude", &target.TableExclude}}) {
    if (!c.Changed(flag)) continue;
    field->clear();
    for (const auto& v : c.LookupFlag(flag)->list) {
      if (!util::TrimSpace(v).empty()) field->push_back(util::TrimSpace(v));
    }
    changed = true;
  }
  // Parses TABLE=VALUE entries. The split is at the first '=', so "t=a=b" gives table t and value
  // "a=b". set validates the value and stores it, or returns false to reject it. Blank entries are
  // skipped.
  auto pairs = [&](const char* flag, const char* form, auto&& set) -> util::Status {
    if (!c.Changed(flag)) return util::Ok();
    for (const auto& v : c.LookupFlag(flag)->list) {
      if (util::TrimSpace(v).empty()) continue;
      size_t eq = v.find('=');
      std::string table = util::TrimSpace(v.substr(0, eq));
      // When there is no '=', the check on eq comes first, so the condition stops before set is
      // called on a meaningless value.
      if (eq == std::string::npos || table.empty() || !set(table, v.substr(eq + 1))) {
        return util::Failf("invalid --{} {}: expected {}", flag, util::Quote(v), form);
      }
    }
    changed = true;
    return util::Ok();
  };
  // The map is cleared before parsing. If a later entry is rejected, the half-rebuilt map is never
  // stored, because the error returns before Update.
  if (c.Changed("row-filter")) target.RowFilters.clear();
  PEVRAX_TRY(pairs("row-filter", "TABLE=CONDITION", [&](const std::string& t, std::string cond) {
    cond = util::TrimSpace(cond);
    if (cond.empty()) return false;
    target.RowFilters[t] = cond;
    return true;
  }));
  if (c.Changed("row-limit")) target.RowLimits.clear();
  return pairs("row-limit", "TABLE=N", [&](const std::string& t, const std::string& n) {
    std::string digits = util::TrimSpace(n);
    int64_t limit = 0;
    // The whole trimmed text must be digits: "25" gives 25, while "25x" is refused because end
    // stops short of the string's end.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
    target.RowLimits[t] = limit;
    return true;
  });
}

// Loads the target, applies each flag that was given, then runs the checks that depend on the
// final state (jobs, URL syntax, connectivity), and stores the result with one Update. Every
// refusal returns before Update, so a failed update stores nothing.
util::Status RunUpdate(Command& c, const std::vector<std::string>& args) {
  const std::string& old_name = args[0];
  auto repo = Targets();
  auto loaded = repo->GetByName(old_name);
  if (!loaded) return util::Wrapf(loaded.error(), "target {} not found", util::Quote(old_name));
  model::Target target = std::move(*loaded);
  bool changed = false;
  StringMap urls;

  if (c.Changed("name")) {
    const std::string& name = Str(c, "name");
    if (name.empty()) return util::Fail("--name cannot be empty");
    PEVRAX_TRY(model::ValidateTargetName(name));
    // Renaming to the current name skips the lookup. Otherwise, any lookup error other than
    // not-found is reported, rather than taken to mean the name is free.
    if (name != target.Name) {
      auto existing = repo->GetByName(name);
      if (existing) return util::Failf("target {} already exists", util::Quote(name));
      if (!existing.error().Is(util::ErrorKind::kNotFound))
        return util::Wrapf(existing.error(), "failed to check for existing target {}",
                           util::Quote(name));
    }
    target.Name = name;
    changed = true;
  }
  if (c.Changed("db-type")) {
    const std::string& db_type = Str(c, "db-type");
    if (db_type.empty()) return util::Fail("--db-type cannot be empty");
    if (auto tools = engine::NewTools(db_type); !tools)
      return util::Wrap(tools.error(), "invalid --db-type");
    target.DBType = db_type;
    changed = true;
  }
  if (c.Changed("src-url")) {
    const std::string& url = Str(c, "src-url");
    if (url.empty()) return util::Fail("--src-url cannot be empty");
    target.SrcURL = url;
    urls["src-url"] = url;
    changed = true;
  }
  struct UrlField {
    const char* flag;
    std::string* field;
  };
  for (const UrlField& f : {UrlField{"dst-url", &target.DstURL},
                            UrlField{"sanitize-dst-url", &target.SanitizeDstURL}}) {
    if (!c.Changed(f.flag)) continue;
    *f.field = Str(c, f.flag);
    if (!f.field->empty()) urls[f.flag] = *f.field;
    changed = true;
  }
  if (c.Changed("sanitize-query-file")) {
    target.SanitizeQueryFile = util::AbsolutePath(Str(c, "sanitize-query-file"));
    changed = true;
  }
  struct ProfileField {
    const char* flag;
    const char* what;
    std::string* field;
  };
  for (const ProfileField& f :
       {ProfileField{"storage-profile", "storage profile", &target.StorageProfileID},
        ProfileField{"sanitized-storage-profile", "sanitized storage profile",
                     &target.SanitizedStorageProfileID}}) {
    if (!c.Changed(f.flag)) continue;
    const std::string& name = Str(c, f.flag);
    // An empty name detaches the profile; any other name must resolve to an existing profile.
    if (name.empty()) {
      f.field->clear();
    } else {
      auto id = ProfileID(name, f.what);
      if (!id) return std::unexpected(id.error());
      *f.field = *id;
    }
    changed = true;
  }
  if (c.Changed("dump-jobs")) {
    // Stored as given, including 0, with no default substitution as in add. CheckJobs below
    // refuses negative values.
    target.DumpJobs = Int(c, "dump-jobs");
    changed = true;
  }
  if (c.Changed("restore-jobs")) {
    target.RestoreJobs = Int(c, "restore-jobs");
    changed = true;
  }
  struct ListField {
    const char* flag;
    std::vector<std::string>* field;
  };
  for (const ListField& f : {ListField{"src-schema-include", &target.SrcSchemaInclude},
                             ListField{"src-schema-exclude", &target.SrcSchemaExclude},
                             ListField{"dst-schema-include", &target.DstSchemaInclude},
                             ListField{"dst-schema-exclude", &target.DstSchemaExclude}}) {
    if (!c.Changed(f.flag)) continue;
    *f.field = List(c, f.flag);
    changed = true;
  }
  PEVRAX_TRY(UpdateSubsetSettings(c, target, changed));
  // An update with no flags is refused, rather than rewriting the target unchanged.
  if (!changed) return util::Fail("nothing to update; provide at least one flag");
  // CheckJobs reads both job flags, given or not; the unset defaults of 0 pass.
  PEVRAX_TRY(CheckJobs(c));
  // Catches a --src-url of only whitespace, which got past the exact-empty check above.
  if (c.Changed("src-url") && util::TrimSpace(target.SrcURL).empty())
    return util::Fail("--src-url cannot be empty");
  // A new type must fit every URL the target keeps, not only the ones given.
  StringMap kept = urls;
  // With a new db type, every stored URL joins the syntax check. Switching to mysql while keeping
  // a postgres dst-url fails here.
  if (c.Changed("db-type")) {
    for (const auto& [label, url] :
         {std::pair{"src-url", target.SrcURL}, std::pair{"dst-url", target.DstURL},
          std::pair{"sanitize-dst-url", target.SanitizeDstURL}}) {
      if (!url.empty()) kept[label] = url;
    }
  }
  PEVRAX_TRY(CheckURLs(target.DBType, kept));

  // Only newly given URLs are tested for connectivity. URLs that are kept are checked for syntax
  // only.
  PEVRAX_TRY(VerifyGivenURLs(c, target.DBType, urls));

  if (auto st = repo->Update(target); !st) return util::Wrap(st.error(), "updating target");
  // A rename is reported only when the new name differs from the old one; setting --name to the
  // same value counts as a plain update.
  if (c.Changed("name") && Str(c, "name") != old_name) {
    Out().Success("Target {} renamed to {}.", util::Quote(old_name), util::Quote(target.Name));
  } else {
    Out().Success("Target {} updated successfully.", util::Quote(target.Name));
  }
  return util::Ok();
}

util::Status RunShowTarget(Command&, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  auto loaded = Targets()->GetByName(name);
  if (!loaded) return util::Wrapf(loaded.error(), "target {} not found", util::Quote(name));
  const model::Target& t = *loaded;

  // The fixed rows are always shown, even when empty. The schema-filter rows below appear only
  // when their list has entries.
  std::vector<std::vector<std::string>> rows = {
      {"Name", t.Name},
      {"DB Type", t.DBType},
      {"Src URL", util::MaskURL(t.SrcURL)},
      {"Dst URL", util::MaskURL(t.DstURL)},
      {"Sanitize Dst URL", util::MaskURL(t.SanitizeDstURL)},
      {"Sanitize Query File", t.SanitizeQueryFile},
      {"Storage Profile", ProfileName(t.StorageProfileID)},
      {"Sanitized Storage Profile", ProfileName(t.SanitizedStorageProfileID)},
      {"Dump Jobs", std::to_string(t.DumpJobs)},
      {"Restore Jobs", std::to_string(t.RestoreJobs)},
  };
  auto optional = [&](const char* field, const std::vector<std::string>& list) {
    if (!list.empty()) rows.push_back({field, util::Join(list, ", ")});
  };
  optional("Src Schema Include", t.SrcSchemaInclude);
  optional("Src Schema Exclude", t.SrcSchemaExclude);
  optional("Dst Schema Include", t.DstSchemaInclude);
  optional("Dst Schema Exclude", t.DstSchemaExclude);
  rows.push_back({"Created At", util::FormatLocalDateTime(t.CreatedAt)});
  rows.push_back({"Updated At", util::FormatLocalDateTime(t.UpdatedAt)});

  auto table = Out().Table({"Field", "Value"});
  for (auto& row : rows) (void)table.Append(std::move(row));
  return table.Render();
}

// Counts the target's snapshot archives on disk before deleting it, because the snapshot records
// go with the target and could not be found afterwards.
util::Status RunRemove(Command&, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  auto repo = Targets();
  auto target = repo->GetByName(name);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(name));
  // The records of its snapshots go with the target; their archives stay where they are.
  std::map<std::string, int> archives;  // directory -> archives there
  // If listing the snapshots fails, the removal still goes ahead, only without the notice about
  // archives.
  if (auto snaps = database::SnapshotRepo(GetApp().DB).GetByTargetID(target->ID)) {
    for (const auto& s : *snaps) {
      // Only files still present count, grouped by directory. Two archives in one folder give a
      // single line with the count 2.
      if (util::FileExists(s.Filename))
        ++archives[std::filesystem::path(s.Filename).parent_path().string()];
    }
  }
  if (auto st = repo->Delete(target->ID); !st) return util::Wrap(st.error(), "removing target");
  Out().Success("Target {} removed.", util::Quote(name));
  for (const auto& [dir, count] : archives) {
    Out().Info(
        "{} snapshot archive(s) of it stay on disk in {}; delete them there when no longer "
        "needed",
        count, dir);
  }
  return util::Ok();
}

// Prints one line listing the tools, then a compatibility table if there are checks. A tool that
// was not found gets a not-found marker in place of its version.
void renderToolStatus(const service::ToolStatusResult& status) {
  const auto& out = Out();
  out.Println();
  std::vector<std::string> tools;
  for (const auto& tool : status.Tools) {
    tools.push_back(tool.Found ? fmt::format("{} v{}", tool.Name, tool.Version)
                               : fmt::format("{} {}", tool.Name, output::StatusNotFound()));
  }
  out.Info("Tools: {}", util::Join(tools, ", "));
  if (status.Compatibility.empty()) return;

  out.Println();
  auto table = out.Table({"URL", "Server", "Status", "Detail"});
  for (const auto& check : status.Compatibility) {
    std::string server = "-";
    // Matches the check to a server by URL label. With no matching server the column shows "-"; a
    // server whose check failed shows as failed.
    for (const auto& s : status.Servers) {
      if (s.Label != check.URLLabel) continue;
      server = s.OK ? "v" + s.Version : output::StatusFailed();
      break;
    }
    std::string word;
    // Any status string other than the three known ones is shown as unknown.
    if (check.Status == "compatible") {
      word = output::StatusCompatible();
    } else if (check.Status == "incompatible") {
      word = fmt::format("{} ({})", output::StatusIncompatible(), check.Tool);
    } else if (check.Status == "n/a") {
      word = output::StatusNA();
    } else {
      word = output::StatusUnknown();
    }
    (void)table.Append({check.URLLabel, server, word, check.Detail});
  }
  (void)table.Render();
}

// Prints the connection table, then the tool versions. A failed tool check only warns. The command
// fails only after everything is printed, and only if a connection failed.
util::Status RunVerify(Command& c, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  auto repo = Targets();
  auto results = NewVerifyService(repo).Verify(c.context(), name);
  if (!results) return std::unexpected(results.error());

  const auto& out = Out();
  bool any_failed = false;
  auto table = out.Table({"URL", "Connection", "Status"});
  for (const auto& r : *results) {
    std::string status;
    if (r.OK) {
      status = output::StatusOK();
    } else {
      status = fmt::format("{} {}", output::StatusFailed(), PingReason(r.Error));
      any_failed = true;
    }
    (void)table.Append({r.Label, util::MaskURL(r.URL), status});
  }
  if (auto st = table.Render(); !st) return util::Wrap(st.error(), "rendering table");

  // Shares the target repository with the verify service above.
  service::ToolStatusService tool_status{repo, GetApp().Logger, engine::NewTools};
  auto status = tool_status.CheckToolStatusByName(c.context(), name);
  if (!status) {
    out.Warn("Could not check tool versions: {}", status.error().message());
  } else {
    renderToolStatus(*status);
  }
  // Returned last, so a failing connection does not hide the tool-version output.
  if (any_failed) return util::Fail("one or more connections failed");
  return util::Ok();
}

// Flags that add and update share, with the help texts that differ.
void AddSchemaFlags(Command& c) {
  // Schema filter values are globs, passed through unchanged.
  c.StringSlice("src-schema-include", "schemas to include in dump (glob patterns)");
  c.StringSlice("src-schema-exclude", "schemas to exclude from dump (glob patterns)");
  c.StringSlice("dst-schema-include", "schemas to include in restore (glob patterns)");
  c.StringSlice("dst-schema-exclude", "schemas to exclude from restore (glob patterns)");
}

// db-type defaults to postgres, and src-url is the only required flag. The job flags use 0 to mean
// the configured default.
std::unique_ptr<Command> NewAddCommand() {
  auto add = std::make_unique<Command>("add", "Add a new target", AnyArgs(), RunAdd);
  add->String("name", "", "target name (derived from src-url if omitted)");
  add->String("db-type", "postgres", "database type (postgres, postgresql, mysql, mariadb)");
  add->String("src-url", "", "source database URL (required)");
  add->String("dst-url", "", "destination database URL");
  add->String("sanitize-dst-url", "", "sanitize destination database URL");
  add->String("sanitize-query-file", "", "path to sanitization SQL query file");
  add->String("storage-profile", "", "storage profile name");
  add->String("sanitized-storage-profile", "", "storage profile name for sanitized snapshots");
  add->Int("dump-jobs", 0, "number of parallel dump jobs (0 = use default)");
  add->Int("restore-jobs", 0, "number of parallel restore jobs (0 = use default)");
  add->Bool("no-verify", "skip URL connectivity verification");
  add->Bool("read-only", "mark target as read-only (prevents load/sanitize)");
  AddSchemaFlags(*add);
  add->MarkRequired("src-url");
  return add;
}

// All flags default to empty or 0, so RunUpdate uses Changed to tell a flag that was not given
// from one given an empty value.
std::unique_ptr<Command> NewUpdateCommand() {
  auto update = std::make_unique<Command>("update <name>", "Update an existing target",
                                          ExactArgs(1), RunUpdate);
  update->String("name", "", "new target name");
  update->String("db-type", "", "database type (postgres, postgresql, mysql, mariadb)");
  update->String("src-url", "", "source database URL");
  update->String("dst-url", "", "destination database URL (empty to clear)");
  update->String("sanitize-dst-url", "", "sanitize destination database URL (empty to clear)");
  update->String("sanitize-query-file", "", "path to sanitization SQL query file (empty to clear)");
  update->String("storage-profile", "", "storage profile name (empty to clear)");
  update->String("sanitized-storage-profile", "",
                 "storage profile name for sanitized snapshots (empty to clear)");
  update->Int("dump-jobs", 0, "number of parallel dump jobs");
  update->Int("restore-jobs", 0, "number of parallel restore jobs");
  update->Bool("no-verify", "skip URL connectivity verification");
  AddSchemaFlags(*update);
  update->StringArray("table-include",
                      "table taking part in subsets (repeatable; replaces the stored list)");
  update->StringArray("table-exclude",
                      "table kept out of subsets (repeatable; replaces the stored list)");
  update->StringArray("row-filter",
                      "TABLE=CONDITION added to every subset fetch of that table (repeatable; "
                      "replaces the stored filters)");
  update->StringArray("row-limit",
                      "TABLE=N row limit for subset roots of that table (repeatable; replaces "
                      "the stored limits)");
  return update;
}

}  // namespace

void RegisterTargetCommands(Command& root) {
  // Running targets with no subcommand lists all targets; the other subcommands hang under it.
  auto targets = std::make_unique<Command>("targets", "List all targets", AnyArgs(), RunList);
  targets->AddCommand(NewAddCommand());
  targets->AddCommand(
      std::make_unique<Command>("remove <name>", "Remove a target", ExactArgs(1), RunRemove));
  targets->AddCommand(std::make_unique<Command>("show <name>", "Show details of a target",
                                                ExactArgs(1), RunShowTarget));
  targets->AddCommand(NewUpdateCommand());
  targets->AddCommand(std::make_unique<Command>("verify <name>",
                                                "Verify database connectivity for a target's URLs",
                                                ExactArgs(1), RunVerify));
  root.AddCommand(std::move(targets));
}

}  // namespace pevrax::cmd
