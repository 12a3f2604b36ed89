// login, logout and whoami: the user's session with the hosted service. None of them opens
// the store; each makes the client it needs from cloud.url.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "cmd/root.h"
#include "internal/cloud/client.h"
#include "internal/cloud/login.h"
#include "internal/config/paths.h"
#include "internal/output/writer.h"
#include "internal/util/files.h"
#include "internal/util/lookpath.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "shared/encryption/encryption.h"

namespace pevrax::cmd {
namespace {

using cloud::EscapeControl;

const char* kLoginLong =
    "Log in to Pevrax Cloud interactively.\n\n"
    "This runs an OAuth 2.0 Device Authorization Grant: pevrax prints a short code and\n"
    "a URL, you approve the login in your browser, and pevrax stores the resulting\n"
    "session in its config directory. Requires cloud.url to be set.\n\n"
    "The auth service and client_id are discovered from the cloud automatically; use\n"
    "--auth-url / --client-id to override (e.g. for an air-gapped or self-hosted auth\n"
    "service).";

// An empty DISPLAY or WAYLAND_DISPLAY counts as unset; only a non-empty value means a graphical
// session.
bool GraphicalSession() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

// Hands the URL to xdg-open as one argument (no shell), in a session of its own, its output
// kept off our terminal; it is not waited for, and may outlive us.
util::Status openBrowser(const std::string& url) {
  if (!util::StartsWith(url, "https://") && !util::StartsWith(url, "http://")) {
    return util::Failf("refusing to open non-http(s) URL: {}", util::Quote(url));
  }
  if (!GraphicalSession()) return util::Fail("no graphical session to open a browser in");
  auto path = util::LookPath("xdg-open");
  if (!path) return util::Wrap(path.error(), "starting xdg-open");
  // The one /dev/null descriptor serves as the child's stdin, stdout and stderr. The parent closes
  // its copy right after StartChild, whether or not the start worked, so no descriptor leaks.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return util::Failf("starting xdg-open: {}", util::ErrnoText(errno));
  util::ChildSpec spec;
  spec.path = *path;
  spec.argv = {"xdg-open", url};
  spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = devnull;
  spec.dies_with_caller = false;
  auto pid = util::StartChild(spec);
  ::close(devnull);
  if (!pid) return util::Wrap(pid.error(), "starting xdg-open");
  return util::Ok();
}

// Asks the cloud for an agent key using the fresh access token and no API key, seals the key with
// the configured secret key, and writes the sealed form to cloud.api_key. That sealed form is what
// the root start-up decrypts into the cloud client's key.
util::Status provisionAgentKey(const util::Context& ctx, const std::string& url,
                               const std::string& accessToken) {
  auto& a = GetApp();
  cloud::Client client(url, "", a.Logger);
  client.SetAccessToken(accessToken);
  PEVRAX_TRY_ASSIGN(auto created, client.ProvisionAgentKey(ctx));
  auto sealed = encryption::EncryptData(created.Key, a.Config.SecretKey);
  if (!sealed) return util::Wrap(sealed.error(), "encrypting agent key");
  PEVRAX_TRY_WRAP(ConfigStore().SetAndWrite({{"cloud.api_key", *sealed}}),
                  "saving agent key to config");
  return util::Ok();
}

// A client for cloud.url carrying the session's (refreshed when expired) access token.
util::Result<std::pair<std::shared_ptr<cloud::Client>, bool>> validateCloudSession(
    const util::Context& ctx, cloud::Session& session) {
  // The refresh changes `session` in place. A refreshed session that cannot be saved is only
  // warned about, because the returned client still carries the new token. The bool in the result
  // reports whether a refresh happened.
  auto& a = GetApp();
  const std::string& url = a.Config.Cloud.URL;
  if (url.empty()) return util::Fail("cloud.url not set");
  PEVRAX_TRY(cloud::ValidateSecureURL(url));
  auto client = cloud::NewClient(url, "", a.Logger);
  PEVRAX_TRY_ASSIGN(bool refreshed, cloud::EnsureFresh(ctx, *client, session));
  if (refreshed) {
    if (auto st = cloud::SaveSession(config::ConfigDir(), session); !st) {
      a.Logger->Warn("failed to persist refreshed session", {{"error", st.error().message()}});
    }
  }
  client->SetAccessToken(session.AccessToken);
  return std::make_pair(client, refreshed);
}

util::Status runLogin(Command& cmd, const std::vector<std::string>&) {
  auto& a = GetApp();
  const auto& cfg = a.Config.Cloud;
  if (cfg.URL.empty()) {
    return util::Fail("cloud.url is not set; configure it first with `pevrax config edit`");
  }
  // A flag left empty falls back to the config value, so an explicit empty flag cannot clear a
  // configured auth URL or client ID.
  std::string auth = cmd.LookupFlag("auth-url")->str;
  if (auth.empty()) auth = cfg.AuthURL;
  std::string id = cmd.LookupFlag("client-id")->str;
  if (id.empty()) id = cfg.ClientID;
  bool noBrowser = cmd.LookupFlag("no-browser")->boolean;
  // The code is what the user needs to finish: shown even under --quiet.
  const output::Writer& w = *a.Output;
  // The prompt writer shares the main writer's streams, width and colour, so only its quiet
  // setting differs.
  output::Writer prompt(w.out(), w.err_out(), false, w.max_width(), w.color());
  // Login calls this with the device authorization. Every server-supplied string passes through
  // EscapeControl, so control sequences never reach the terminal. Failing to open a browser is
  // only a debug log, since the URL and code are already printed.
  auto onCode = [&](const cloud::DeviceAuthorization& d) {
    prompt.Info("To finish logging in, open this URL in your browser:");
    prompt.Info("  {}", EscapeControl(d.VerificationURI));
    prompt.Info("and enter the code: {}", EscapeControl(d.UserCode));
    if (!noBrowser && !d.VerificationURIComplete.empty()) {
      if (auto st = openBrowser(d.VerificationURIComplete); st) {
        prompt.Info("(opened your browser automatically)");
      } else {
        a.Logger->Debug("could not open browser", {{"error", st.error().message()}});
      }
    }
    prompt.Info("Waiting for you to approve...");
  };
  PEVRAX_TRY_ASSIGN(auto session,
                    cloud::Login(cmd.context(), cfg.URL, auth, id, cmd.LookupFlag("scope")->str,
                                 onCode, {}, {}, a.Logger));
  // The session is saved before anything else is reported; a save failure ends the command with an
  // error.
  PEVRAX_TRY_WRAP(cloud::SaveSession(config::ConfigDir(), session), "saving session");
  a.Output->Success("Logged in as {}",
                    session.Email.empty() ? "Pevrax Cloud" : EscapeControl(session.Email));
  if (!session.OrgID.empty()) a.Output->Info("  Org:  {}", EscapeControl(session.OrgID));
  if (!session.Role.empty()) a.Output->Info("  Role: {}", EscapeControl(session.Role));
  // An agent key that cannot be provisioned does not fail the login: the session is already saved,
  // so the user only gets warnings and a way to retry.
  if (auto st = provisionAgentKey(cmd.context(), cfg.URL, session.AccessToken); st) {
    a.Output->Info("  Agent key provisioned (push/pull ready)");
  } else {
    a.Output->Warn("Logged in, but could not provision an agent key automatically: {}",
                   WithoutInitAdvice(st.error().message()));
    a.Output->Warn("Run `pevrax login` again once resolved, or set cloud.api_key manually.");
  }
  return util::Ok();
}

util::Status runLogout(Command& cmd, const std::vector<std::string>&) {
  auto& a = GetApp();
  // PerformLogout reports whether a stored session was removed. Having none is still a success.
  PEVRAX_TRY_ASSIGN(auto removed, cloud::PerformLogout(cmd.context(), config::ConfigDir(),
                                                       a.Config.Cloud.URL, a.Logger));
  if (removed) {
    a.Output->Success("Logged out.");
  } else {
    a.Output->Info("Not logged in.");
  }
  return util::Ok();
}

// Formats the time in the local zone, with the offset taken from tm_gmtoff and seconds of offset
// dropped. For example, Unix time 0 in UTC gives "1970-01-01T00:00:00Z", and an offset of -16200 s
// gives 16200/3600 = 4 and (16200 % 3600)/60 = 30, so the result ends "-04:30".
std::string LocalRFC3339(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off % 3600) / 60);
}

// No stored session is a success that prints a hint. Otherwise the Session row is chosen in order:
// no cloud.url, then a failed validation or refresh with its reason, then a rejected Me call, and
// finally valid, marked "(refreshed)" when the token was renewed.
util::Status runWhoami(Command& cmd, const std::vector<std::string>&) {
  auto& a = GetApp();
  PEVRAX_TRY_ASSIGN(auto loaded, cloud::LoadSession(config::ConfigDir()));
  if (!loaded) {
    a.Output->Info("Not logged in. Run `pevrax login`.");
    return util::Ok();
  }
  // This is a copy: validateCloudSession refreshes it in place, so the table shows the fields as
  // they stand after any refresh.
  cloud::Session session = *loaded;
  auto orNotSet = [](const std::string& v) { return v.empty() ? "(not set)" : EscapeControl(v); };
  std::string word;
  if (a.Config.Cloud.URL.empty()) {
    word = "cloud.url not set (cannot validate)";
  } else if (auto v = validateCloudSession(cmd.context(), session); !v) {
    word = output::StatusFailed() + " " + v.error().message();
  } else if (auto me = v->first->Me(cmd.context()); !me) {
    word = output::StatusFailed() + " invalid; run `pevrax login`";
  } else {
    word = output::StatusOK() + (v->second ? " valid (refreshed)" : " valid");
  }
  auto table = a.Output->Table({"Field", "Value"});
  (void)table.Append({"Email", orNotSet(session.Email)});
  (void)table.Append({"Org", orNotSet(session.OrgID)});
  (void)table.Append({"Role", orNotSet(session.Role)});
  // A zero or negative ExpiresAt leaves the expiry row out.
  if (session.ExpiresAt > 0) (void)table.Append({"Token expires", LocalRFC3339(session.ExpiresAt)});
  (void)table.Append({"Session", word});
  // Append results are ignored; only Render's status becomes the command's result.
  return table.Render();
}

}  // namespace

// None of these three commands opens the store, because skipDBInit lists login, logout and whoami
// by name.
void RegisterLoginCommands(Command& root) {
  auto login = std::make_unique<Command>(
      "login", "Log in to Pevrax Cloud via your browser (OAuth device grant)", AnyArgs(), runLogin);
  login->long_desc = kLoginLong;
  login->Bool("no-browser", "do not open the verification URL in a browser");
  login->String("auth-url", "", "override the auth service URL (default: discovered from cloud)");
  login->String("client-id", "", "override the OAuth client_id (default: discovered from cloud)");
  login->String("scope", "", "optional OAuth scope to request");
  root.AddCommand(std::move(login));
  root.AddCommand(std::make_unique<Command>(
      "logout", "Log out of Pevrax Cloud and clear the stored session", AnyArgs(), runLogout));
  root.AddCommand(std::make_unique<Command>("whoami", "Show the current Pevrax Cloud login",
                                            AnyArgs(), runWhoami));
}

}  // namespace pevrax::cmd
