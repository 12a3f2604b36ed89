// analyze and its subcommands: the analyze workflow, and the target's sanitize query
// versions kept in the store.
#include "internal/service/analyze.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "cmd/root.h"
#include "internal/database/sanitize_analysis_repo.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/target_repo.h"
#include "internal/output/writer.h"
#include "internal/service/archive.h"
#include "internal/util/strings.h"
#include "internal/util/timefmt.h"
#include "shared/encryption/encryption.h"
#include "shared/llm/llm.h"

namespace pevrax::cmd {
namespace {

constexpr const char* kAnalyzeLong =
    "Analyzes the target database schema using AI to identify sensitive columns\n"
    "(PII, credentials, financial data, etc.) and generates a sanitization SQL query.\n"
    "\n"
    "The generated query is stored with versioning so you can iterate and fall back\n"
    "to prior versions. Use 'pevrax analyze queries' to manage query versions.";

// Builds a fresh repository over the application's store on each call; it keeps no state between
// commands.
std::shared_ptr<database::SanitizeQueryRepo> Queries() {
  return std::make_shared<database::SanitizeQueryRepo>(GetApp().DB);
}

// The repository's error is kept and wrapped with the quoted name, so the cause is not lost.
util::Result<model::Target> LoadTarget(const std::string& name) {
  auto t = Targets()->GetByName(name);
  if (!t) return util::Wrapf(t.error(), "target {} not found", util::Quote(name));
  return t;
}

// A whole decimal number with an optional sign.
util::Result<int> ParseVersion(const std::string& text) {
  // from_chars does not accept a leading '+', so one is stripped first; "+5" parses as 5.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  util::Status err = util::Ok();
  // An overflow such as "99999999999" is reported apart from bad syntax.
  if (ec == std::errc::result_out_of_range) {
    err = util::Failf("parsing {}: value out of range", util::Quote(text));
  } else if (digits.empty() || (digits[0] == '-' && text[0] == '+') || ec != std::errc() ||
             ptr != digits.data() + digits.size()) {
    err = util::Failf("parsing {}: invalid syntax", util::Quote(text));
  }
  // A failed parse is wrapped a second time; on success the Status is ok and the parsed value is
  // returned.
  if (!err) return util::Wrap(err.error(), "invalid version number");
  return value;
}

// Scans every stored query of the target and returns the first one whose version matches; there is
// no lookup by version in the repository.
util::Result<model::SanitizeQuery> FindVersion(const database::SanitizeQueryRepo& repo,
                                               const model::Target& t, int version) {
  auto all = repo.GetByTargetID(t.ID);
  if (!all) return util::Wrap(all.error(), "listing queries");
  for (const auto& q : *all) {
    if (q.Version == version) return q;
  }
  return util::Failf("query version {} not found for target {}", version, util::Quote(t.Name));
}

// The model comes from --model, else from the config. The config's API key is decrypted with the
// secret key when it is stored encrypted, and without a key no LLM client is built at all.
util::Status RunAnalyze(Command& cmd, const std::vector<std::string>& args) {
  auto& a = GetApp();
  const auto& cfg = a.Config.Analysis;
  std::string model = cmd.LookupFlag("model")->str;
  if (model.empty()) model = cfg.Model;

  std::shared_ptr<const shared::llm::Client> llm;
  if (!cfg.APIKey.empty()) {
    std::string key = cfg.APIKey;
    if (encryption::IsEncrypted(key)) {
      auto plain = encryption::DecryptData(key, a.Config.SecretKey);
      if (!plain) return util::Wrap(plain.error(), "decrypting analysis API key");
      key = *plain;
    }
    llm = shared::llm::NewAnthropicClient(key, model, cfg.MaxTokens, a.Logger);
  }

  const bool forceLocal = cmd.LookupFlag("local")->boolean;
  // Analysis runs server-side whenever a cloud client exists and --local was not given; it only
  // needs a local key otherwise.
  const bool serverSide = a.CloudClient && !forceLocal;
  if (!serverSide && !llm) {
    return util::Fail(
        "analysis API key not configured; set analysis.api_key (or PEVRAX_ANALYSIS__API_KEY), or "
        "connect a cloud that runs analysis (pevrax login)");
  }

  // Samples are taken only when both the config allows them and --no-samples is absent.
  const bool samples = cfg.IncludeSamples && !cmd.LookupFlag("no-samples")->boolean;
  int rows = cmd.LookupFlag("sample-rows")->integer;
  // The flag's default of 0 means the config's row count.
  if (rows == 0) rows = cfg.SampleRows;

  service::AnalyzeService svc = service::NewAnalyzeService(
      Targets(), std::make_shared<database::SanitizeAnalysisRepo>(a.DB), Queries(), llm, a.Logger);
  if (serverSide) {
    // The cloud analyzer is attached only in the server-side case; the service also receives
    // forceLocal below.
    svc.SetCloudAnalyzer(service::NewCloudAnalyzer(a.CloudClient));
    a.Output->Info("Cloud connected: analysis will run server-side (use --local to force local).");
  }
  a.Output->Info("Analyzing target {}...", util::Quote(args[0]));
  auto result = svc.Analyze(cmd.context(), args[0], samples, rows, model, forceLocal);
  if (!result) return std::unexpected(result.error());
  a.Output->Success("Analysis complete (version {})", result->Analysis.Version);

  // The count covers every entry returned, while the loop lists only those marked Sensitive, so
  // the two can differ.
  if (!result->SensitiveColumns.empty()) {
    a.Output->Println();
    a.Output->Info("Sensitive columns found: {}", result->SensitiveColumns.size());
    auto table =
        a.Output->Table({"Schema", "Table", "Column", "Type", "Category", "Confidence", "Reason"});
    for (const auto& c : result->SensitiveColumns) {
      if (!c.Sensitive) continue;
      PEVRAX_TRY_WRAP(table.Append({c.Schema, c.Table, c.Column, c.DataType, c.Category,
                                    c.Confidence, c.Reason}),
                      "rendering table");
    }
    PEVRAX_TRY_WRAP(table.Render(), "rendering table");
  } else {
    a.Output->Info("No sensitive columns identified.");
  }
  // A new query is reported as generated only when the service made it the active one.
  if (result->Query && result->Query->IsActive) {
    a.Output->Println();
    a.Output->Success("Sanitization query generated (version {}, active)", result->Query->Version);
  }
  for (const std::string& w : result->Warnings) a.Output->Warn("{}", w);
  // An inactive new query means the previous active one is kept; the warning gives the show and
  // activate commands with that version.
  if (result->Query && !result->Query->IsActive) {
    a.Output->Warn(
        "The active query is unchanged. Review the new one with 'pevrax analyze show {} {}'; "
        "'pevrax analyze activate {} {}' makes it the active one.",
        args[0], result->Query->Version, args[0], result->Query->Version);
  }
  return util::Ok();
}

// Lists every stored version of the target in the repository's order, or a notice when there are
// none.
util::Status RunQueries(Command&, const std::vector<std::string>& args) {
  auto& a = GetApp();
  auto t = LoadTarget(args[0]);
  if (!t) return std::unexpected(t.error());
  auto all = Queries()->GetByTargetID(t->ID);
  if (!all) return util::Wrap(all.error(), "listing queries");
  if (all->empty()) {
    a.Output->Info("No sanitization queries for target {}.", util::Quote(args[0]));
    return util::Ok();
  }
  // The id's first characters, as `ephemeral --query-id` takes them.
  auto table = a.Output->Table({"ID", "Version", "Source", "Active", "Analysis", "Created"});
  for (const auto& q : *all) {
    // Shows "-" for a query with no analysis, else the analysis id's first eight characters with
    // an ellipsis.
    std::string analysis = q.AnalysisID.empty() ? "-" : q.AnalysisID.substr(0, 8) + "...";
    PEVRAX_TRY(
        table.Append({q.ID.substr(0, 8), std::to_string(q.Version), q.Source,
                      q.IsActive ? "yes" : "", analysis, util::FormatLocalDateTime(q.CreatedAt)}));
  }
  return table.Render();
}

// The version is parsed before the target is loaded, so a malformed number fails without a store
// lookup.
util::Status RunActivate(Command&, const std::vector<std::string>& args) {
  auto version = ParseVersion(args[1]);
  if (!version) return std::unexpected(version.error());
  auto t = LoadTarget(args[0]);
  if (!t) return std::unexpected(t.error());
  auto repo = Queries();
  auto q = FindVersion(*repo, *t, *version);
  if (!q) return std::unexpected(q.error());
  // Activation is done by the repository from the target id and the matched query's id.
  PEVRAX_TRY_WRAP(repo->SetActive(t->ID, q->ID),
                  fmt::format("activating query version {}", *version));
  GetApp().Output->Success("Query version {} is now active for target {}.", *version,
                           util::Quote(t->Name));
  return util::Ok();
}

// An omitted version stays 0 and selects the active query; an explicit "0" does the same, while
// any other number, negative included, must match a stored version.
util::Status RunShowQuery(Command&, const std::vector<std::string>& args) {
  int version = 0;
  if (args.size() > 1) {
    auto v = ParseVersion(args[1]);
    if (!v) return std::unexpected(v.error());
    version = *v;
  }
  auto t = LoadTarget(args[0]);
  if (!t) return std::unexpected(t.error());
  auto repo = Queries();
  // The failure here is only an initial value; both branches below replace it.
  util::Result<model::SanitizeQuery> q = util::Fail("no query");
  if (version == 0) {
    q = repo->GetActiveByTargetID(t->ID);
    if (!q) return util::Wrapf(q.error(), "no active query for target {}", util::Quote(t->Name));
  } else {
    q = FindVersion(*repo, *t, version);
    if (!q) return std::unexpected(q.error());
  }
  const auto& out = *GetApp().Output;
  out.Info("Query version {}{} for target {} (source: {})", q->Version,
           q->IsActive ? " (active)" : "", util::Quote(t->Name), q->Source);
  out.Println();
  out.Plain("{}\n", q->QuerySQL);
  return util::Ok();
}

// Reads the whole file into one query; an empty file is reported on its own before the white-space
// check.
util::Status RunImport(Command&, const std::vector<std::string>& args) {
  auto t = LoadTarget(args[0]);
  if (!t) return std::unexpected(t.error());
  const std::string& path = args[1];
  auto text = service::ReadWholeFile(path);
  if (!text) return util::Wrapf(text.error(), "reading file {}", util::Quote(path));
  if (text->empty()) return util::Failf("file {} is empty", util::Quote(path));
  // White space only would become the active query and sanitize nothing.
  if (util::TrimSpace(*text).empty()) {
    return util::Failf("file {} holds only white space; nothing was imported", util::Quote(path));
  }
  // Stored inactive and then activated, so a failed activation never leaves two active.
  model::SanitizeQuery q;
  q.TargetID = t->ID;
  q.QuerySQL = std::move(*text);
  q.IsActive = false;
  q.Source = model::kQuerySourceImported;
  auto repo = Queries();
  // SetActive and the success message read q.ID and q.Version from this same object after Create.
  PEVRAX_TRY_WRAP(repo->Create(q), "creating imported query");
  PEVRAX_TRY_WRAP(repo->SetActive(t->ID, q.ID), "activating imported query");
  GetApp().Output->Success("Imported query as version {} (active) for target {}.", q.Version,
                           util::Quote(t->Name));
  return util::Ok();
}

}  // namespace

// Builds analyze with its four subcommands; ExactArgs and RangeArgs fix the argument counts, so
// args[0] and args[1] are present in the handlers that index them.
void RegisterAnalyzeCommands(Command& root) {
  auto analyze = std::make_unique<Command>(
      "analyze <target>", "Analyze a database for sensitive data and generate sanitization query",
      ExactArgs(1), RunAnalyze);
  analyze->long_desc = kAnalyzeLong;
  analyze->Bool("no-samples", "skip data sampling (schema only)");
  analyze->String("model", "", "override Claude model");
  // The default of 0 is what RunAnalyze reads as take the config's value.
  analyze->Int("sample-rows", 0, "rows per table for sampling (default from config)");
  analyze->Bool("local", "force local LLM analysis even when cloud is configured");
  analyze->AddCommand(std::make_unique<Command>("queries <target>",
                                                "List all sanitization query versions for a target",
                                                ExactArgs(1), RunQueries));
  analyze->AddCommand(std::make_unique<Command>(
      "activate <target> <version>", "Set the active sanitization query version for a target",
      ExactArgs(2), RunActivate));
  analyze->AddCommand(std::make_unique<Command>(
      "show <target> [version]", "Show the sanitization SQL query (default: active version)",
      RangeArgs(1, 2), RunShowQuery));
  analyze->AddCommand(std::make_unique<Command>(
      "import <target> <file>", "Import a SQL file as a new sanitization query version",
      ExactArgs(2), RunImport));
  root.AddCommand(std::move(analyze));
}

}  // namespace pevrax::cmd
