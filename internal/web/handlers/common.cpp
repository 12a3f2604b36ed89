/*
 * Writes the API's answers and reads its request bodies for every handler: JSON wraps a payload in
 * a "data" member, JSONError puts a message in an "error" member, and both go through one writer
 * that sets the JSON content type before the status. DecodeBody parses a body and runs a handler's
 * reader on it, turning any failure into 400. Fail maps an error to 404 or to a logged 500, and
 * AnswerDelete and the header's answer templates route their failures through it. The rest are
 * small helpers for blank text, record times, sizes, UUID checks and turning a target name into
 * its id.
 */
#include "internal/web/handlers/common.h"

#include <cctype>
#include <exception>

#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::web::handlers {

namespace {

void Write(ResponseWriter& w, int status, const OrderedJSON& envelope) {
  WriteJSONBody(w, status, util::MarshalJSON(envelope) + "\n");
}

// A null payload gives an empty object {}, so "data" is left out rather than written as null; a
// route that must send null has to write its body itself.
OrderedJSON DataEnvelope(const OrderedJSON& data) {
  OrderedJSON env = OrderedJSON::object();
  if (!data.is_null()) env["data"] = data;
  return env;
}

}  // namespace

void WriteJSONBody(ResponseWriter& w, int status, std::string_view body) {
  // The content type is set before WriteHeader, while headers can still change.
  SetHeader(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

std::string JSONBody(const OrderedJSON& data) {
  return util::MarshalJSON(DataEnvelope(data)) + "\n";
}

void JSON(ResponseWriter& w, int status, const OrderedJSON& data) {
  Write(w, status, DataEnvelope(data));
}

void JSONError(ResponseWriter& w, int status, std::string_view message) {
  OrderedJSON env = OrderedJSON::object();
  // An empty message gives the body {} with no "error" member.
  if (!message.empty()) env["error"] = std::string(message);
  Write(w, status, env);
}

void NoContent(ResponseWriter& w) { w.WriteHeader(204); }

bool DecodeBody(ResponseWriter& w, const Request& r,
                const std::function<void(const OrderedJSON&)>& read) {
  auto parsed = util::ParseJSON(r.body);
  // A parse failure and an exception thrown by `read`, such as a member of the wrong type, end in
  // the same 400.
  bool ok = static_cast<bool>(parsed);
  if (ok) {
    try {
      // A JSON null decodes to a record of zero values.
      read(parsed->is_null() ? OrderedJSON::object() : *parsed);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) JSONError(w, 400, kInvalidJSON);
  return ok;
}

void Fail(ResponseWriter& w, const util::Logger& log, const util::Error& err,
          std::string_view notFound, std::string_view logMsg, std::string_view text,
          std::initializer_list<util::LogAttr> extra) {
  // 404 only when the caller gave a not-found text; with an empty one, a not-found error is logged
  // and answered 500 like any other.
  if (!notFound.empty() && err.IsNotFound()) return JSONError(w, 404, notFound);
  std::vector<util::LogAttr> attrs{{"error", err.message()}};
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  // The logger takes an initializer list; two shapes cover every handler.
  if (attrs.size() == 1) {
    log.Error(logMsg, {attrs[0]});
  } else {
    log.Error(logMsg, {attrs[0], attrs[1]});
  }
  JSONError(w, 500, text);
}

void AnswerDelete(ResponseWriter& w, const util::Logger& log, const util::Status& st,
                  std::string_view notFound, std::string_view logMsg, std::string_view text) {
  if (!st) return Fail(w, log, st.error(), notFound, logMsg, text);
  NoContent(w);
}

bool Blank(std::string_view s) { return util::TrimSpace(s).empty(); }

std::string RecordTime(util::TimePoint tp) { return util::FormatRFC3339UTC(tp); }

std::string SizeHuman(int64_t n) { return util::FormatBytes(n); }

bool IsUUID(std::string_view s) {
  // The prefix is matched without regard to case; substr stops at the end of shorter input, so an
  // input under nine characters is simply not stripped.
  if (util::StartsWith(util::ToLower(s.substr(0, 9)), "urn:uuid:")) s.remove_prefix(9);
  // Braces only around the canonical form: 36 characters plus two gives 38, and the inner 36 are
  // checked below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The 8-4-4-4-12 layout: dashes at offsets 8, 13, 18 and 23, hex digits everywhere else.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

util::Result<std::string> resolveTargetID(const database::TargetRepo& targets,
                                          const std::string& value) {
  // A UUID-shaped value is returned without a lookup, so a UUID that names no target still passes
  // through.
  if (IsUUID(value)) return value;
  auto t = targets.GetByName(value);
  if (!t) return util::Wrapf(t.error(), "target {} not found", util::Quote(value));
  return t->ID;
}

}  // namespace pevrax::web::handlers
